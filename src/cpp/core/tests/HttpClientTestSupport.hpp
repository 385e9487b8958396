/*
 * HttpClientTestSupport.hpp
 *
 * What the HTTP client tests share: an I/O context run by a few threads, and
 * a record of every handler call of one exchange with latches to wait for
 * its end. The record's mutex guards every field; handlers may run on any
 * I/O thread.
 */
#ifndef CORE_TESTS_HTTP_CLIENT_TEST_SUPPORT_HPP
#define CORE_TESTS_HTTP_CLIENT_TEST_SUPPORT_HPP

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <shared_core/Error.hpp>

#include <core/http/IAsyncClient.hpp>
#include <core/http/Response.hpp>

#include <test_support/Latch.hpp>

namespace tavrind {
namespace core {
namespace http {

class IoThreads
{
public:
   explicit IoThreads(int count = 2) : guard_(boost::asio::make_work_guard(ioContext))
   {
      for (int i = 0; i < count; ++i)
         threads_.emplace_back([this] { ioContext.run(); });
   }

   ~IoThreads()
   {
      guard_.reset();
      ioContext.stop();
      for (std::thread& thread : threads_)
         thread.join();
   }

   boost::asio::io_context ioContext;

private:
   boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
   std::vector<std::thread> threads_;
};

// Every call the client made, in order. `finished` counts down at the first
// outcome: the response, an error, or the end-of-body chunk call.
class ExchangeRecord
{
public:
   int statusCode = 0;
   std::string statusMessage;
   std::string body;
   Headers headers;
   std::vector<Error> errors;
   std::vector<std::string> chunks;
   int responseCalls = 0;
   int endOfBodyCalls = 0;
   int connectCalls = 0;

   test::Latch finished{1};

   // Answers for each chunk; answers true when it gives none.
   std::function<bool(const std::string&)> chunkAnswer;

   // Declines the first chunk once, counting `paused` down, and takes every
   // chunk after it, the declined one when it comes again included.
   void declineFirstChunk(test::Latch& paused)
   {
      auto declined = std::make_shared<bool>(false);
      chunkAnswer = [declined, &paused](const std::string&) {
         if (*declined)
            return true;
         *declined = true;
         paused.countDown();
         return false;
      };
   }

   ResponseHandler responseHandler()
   {
      return [this](const Response& response) {
         {
            std::lock_guard<std::mutex> lock(mutex);
            ++responseCalls;
            keep(response);
         }
         finished.countDown();
      };
   }

   ErrorHandler errorHandler()
   {
      return [this](const Error& error) {
         {
            std::lock_guard<std::mutex> lock(mutex);
            errors.push_back(error);
         }
         finished.countDown();
      };
   }

   ChunkHandler chunkHandler()
   {
      return [this](const Response& response, const std::string& chunk) {
         if (chunk.empty())
         {
            {
               std::lock_guard<std::mutex> lock(mutex);
               ++endOfBodyCalls;
               keep(response);
            }
            finished.countDown();
            return true;
         }
         {
            std::lock_guard<std::mutex> lock(mutex);
            chunks.push_back(chunk);
         }
         return chunkAnswer ? chunkAnswer(chunk) : true;
      };
   }

   ConnectHandler connectHandler()
   {
      return [this] {
         std::lock_guard<std::mutex> lock(mutex);
         ++connectCalls;
      };
   }

   // Total handler calls so far.
   int calls()
   {
      std::lock_guard<std::mutex> lock(mutex);
      return responseCalls + endOfBodyCalls + static_cast<int>(errors.size() + chunks.size());
   }

   std::mutex mutex;

private:
   void keep(const Response& response)
   {
      statusCode = response.statusCode();
      statusMessage = response.statusMessage();
      body = response.body();
      headers = response.headers();
   }
};

// Executes the client with the record's handlers (the chunk handler only
// when asked) and waits for the outcome; false when none came in time.
inline bool runExchange(const std::shared_ptr<IAsyncClient>& client, ExchangeRecord& record,
                        bool withChunkHandler = false)
{
   client->execute(record.responseHandler(), record.errorHandler(),
                   withChunkHandler ? record.chunkHandler() : ChunkHandler());
   return record.finished.waitFor();
}

} // namespace http
} // namespace core
} // namespace tavrind

#endif
