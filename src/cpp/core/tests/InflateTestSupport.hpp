/*
 * InflateTestSupport.hpp
 *
 * Decompression of gzip and zlib streams for the tests of compressed HTTP
 * bodies, done with zlib itself so that the code under test does not check
 * its own output. Stateless; any thread.
 */
#ifndef CORE_TESTS_INFLATE_TEST_SUPPORT_HPP
#define CORE_TESTS_INFLATE_TEST_SUPPORT_HPP

#include <string>

#include <zlib.h>

namespace tavrind {
namespace test {

enum class Framing
{
   Gzip,
   Zlib
};

// The inflated text; false when the stream is broken, does not end, or has
// bytes after its end (those are left in *pTrailing when it is given).
inline bool inflateStream(const std::string& compressed, Framing framing, std::string* pOutput,
                          std::string* pTrailing = nullptr)
{
   z_stream stream{};
   if (inflateInit2(&stream, framing == Framing::Gzip ? 15 + 16 : 15) != Z_OK)
      return false;
   stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
   stream.avail_in = static_cast<uInt>(compressed.size());

   pOutput->clear();
   char buffer[4096];
   int result = Z_OK;
   while (result == Z_OK)
   {
      stream.next_out = reinterpret_cast<Bytef*>(buffer);
      stream.avail_out = sizeof(buffer);
      result = inflate(&stream, Z_NO_FLUSH);
      pOutput->append(buffer, sizeof(buffer) - stream.avail_out);
   }
   const std::string trailing(reinterpret_cast<const char*>(stream.next_in), stream.avail_in);
   inflateEnd(&stream);
   if (pTrailing)
      *pTrailing = trailing;
   return result == Z_STREAM_END && (pTrailing != nullptr || trailing.empty());
}

} // namespace test
} // namespace tavrind

#endif
