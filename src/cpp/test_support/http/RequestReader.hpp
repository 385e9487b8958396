/*
 * RequestReader.hpp
 *
 * Splits the bytes a client sends into requests: the request line, the
 * header block and a body of the length that "Content-Length" gives.
 * Internal to tavrind_test_http; used by one connection on its strand.
 */
#ifndef TEST_SUPPORT_HTTP_REQUEST_READER_HPP
#define TEST_SUPPORT_HTTP_REQUEST_READER_HPP

#include <string>

#include <test_support/http/HttpTestServer.hpp>

namespace tavrind {
namespace test {
namespace http {

class RequestReader
{
public:
   enum class Result
   {
      Complete, // a request was taken out of the bytes
      NeedMore, // no whole request yet
      Invalid   // the bytes cannot be a request (or the head is too large)
   };

   void append(const char* data, size_t size) { buffer_.append(data, size); }

   Result next(RecordedRequest* request);

   // The bytes not read as a request yet, which the reader gives up.
   std::string takeRemaining() { return std::move(buffer_); }

private:
   std::string buffer_;
};

} // namespace http
} // namespace test
} // namespace tavrind

#endif
