/*
 * Turns the chunks of a watch reply into parsed objects for the update handler. onChunk treats an
 * empty chunk as the end and otherwise passes the text, under the shared mutex, to handleLines,
 * which takes lines from the buffer until it needs more. A bad or overlong line ends that loop
 * through fail, which closes the connection and then reports.
 */
#include "client/WatchStream.hpp"

#include <cerrno>

#include <boost/thread/exceptions.hpp>
#include <boost/thread/lock_guard.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>

#include <core/StringUtils.hpp>

#include "client/DebugLog.hpp"
#include "client/KubernetesReplies.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

// linesMutex is kept as a reference, so it must outlive the stream.
WatchStream::WatchStream(const std::string& watchPath, boost::mutex& linesMutex,
                         const boost::function<void()>& closeConnection,
                         const KubernetesApi::OnWatchUpdateHandler& onUpdate,
                         const KubernetesApi::ErrorHandler& onError, std::size_t maxLineLength)
   : watchPath_(watchPath), linesMutex_(linesMutex), closeConnection_(closeConnection),
     onUpdate_(onUpdate), onError_(onError), lines_(maxLineLength),
     chunkDump_("Received watch " + watchPath + " chunk: ")
{}

bool WatchStream::onChunk(const std::string& chunk)
{
   chunkDump_.onChunk(chunk);

   // Text still waiting for its line feed is not handed on when the stream ends.
   if (chunk.empty())
   {
      onError_(core::systemError(ECONNRESET, "watch " + watchPath_ + ": connection closed",
                                 ERROR_LOCATION));
      return true;
   }

   try
   {
      boost::lock_guard<boost::mutex> guard(linesMutex_);
      handleLines(chunk);
   }
   catch (const boost::thread_resource_error& e)
   {
      core::log::logError(core::Error(e.code(), ERROR_LOCATION), ERROR_LOCATION);
   }
   return true;
}

void WatchStream::handleLines(const std::string& chunk)
{
   lines_.append(chunk);
   std::string line;
   // One chunk may give no, one or many updates. After {"a":1} with its line feed and then {"b",
   // one update goes out and {"b" waits; the next chunk :2} with a line feed completes it.
   for (;;)
   {
      switch (lines_.nextLine(line))
      {
         case WatchLineBuffer::Next::NEED_MORE:
            return;
         case WatchLineBuffer::Next::TOO_LONG:
            // The rest of this line is never read: the watch starts anew.
            lines_.clear();
            fail("received a line longer than " +
                 core::safe_convert::numberToString(lines_.maxLineLength(), true) + " bytes");
            return;
         case WatchLineBuffer::Next::LINE:
            break;
      }

      debugLogIfEnabled(
         [&]() { return "Received watch " + watchPath_ + " object: " + dumpedText(line); });

      core::json::Value value;
      if (value.parse(line) || !value.isObject())
      {
         // The chunk is the server's text: quoted within bounds, so that it
         // cannot forge a log line of its own or make one of a megabyte.
         fail("received non-json object chunk: " + core::string_utils::quoteUntrustedText(chunk));
         return;
      }
      onUpdate_(value.getObject());
   }
}

void WatchStream::fail(const std::string& reason)
{
   // Both calls to fail come from handleLines, so closeConnection_ and onError_ run here with
   // linesMutex_ held. Neither may lock that mutex again, as it is not recursive.
   closeConnection_();
   onError_(protocolError("watch " + watchPath_ + ": " + reason, ERROR_LOCATION));
}

void WatchStream::onNonStreamingResponse(const Reply& reply)
{
   onError_(readUnstreamedReply(reply, "watch " + watchPath_));
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
