/*
 * Debug logging helpers and the conversion between a job's id and name and one encoded text. The
 * debug functions take the message as a function, so that the logger decides about building it.
 * encodeJobId and decodeJobId mirror each other and must change together.
 */
#include <job_launcher/Util.hpp>

#include <sstream>
#include <vector>

#include <boost/algorithm/string/replace.hpp>
#include <boost/format.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/system/Crypto.hpp>

#include <job_launcher/RoutingConnectionContext.hpp>

namespace tavrind {
namespace job_launcher {
namespace util {

void debugLog(const boost::function<std::string()>& action)
{
   core::log::logDebugFromAction(action, core::ErrorLocation());
}

void debugLog(const boost::shared_ptr<RoutingConnectionContext>& context,
              const boost::function<std::string()>& action)
{
   // The lambda refers to this call's arguments, so it must not be kept beyond the call.
   debugLog([&context, &action]() {
      return boost::str(boost::format("[%1%][%2%]") % context->connectionId % context->peerName) +
             " " + action();
   });
}

void debugLogError(const core::Error& error)
{
   std::ostringstream text;
   core::log::writeError(error, text);
   core::log::logDebugMessage(text.str());
}

bool encodeJobId(const std::string& id, const std::string& name, std::string* encodedId)
{
   std::string text = id + ":" + name;
   std::vector<unsigned char> bytes(text.begin(), text.end());
   core::Error error = core::system::crypto::base64Encode(bytes, *encodedId);
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      return false;
   }

   // Standard Base64 never contains '-', so the swap can be undone exactly. Id "1" and name "?"
   // give "1:?", which is "MTo/" in Base64 and becomes "MTo-".
   boost::algorithm::replace_all(*encodedId, "/", "-");
   return true;
}

bool decodeJobId(const std::string& encodedId, std::string* id, std::string* name)
{
   std::string base64 = boost::algorithm::replace_all_copy(encodedId, "-", "/");
   std::vector<unsigned char> bytes;
   core::Error error = core::system::crypto::base64Decode(base64, bytes);
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      return false;
   }

   std::string decoded(bytes.begin(), bytes.end());
   // The first colon ends the id, so "12:a:b" gives id "12" and name "a:b". A name may contain
   // colons, an id may not.
   size_t colon = decoded.find(':');
   if (colon == std::string::npos)
   {
      core::log::logErrorMessage("Decoded Job ID is invalid: " + decoded, ERROR_LOCATION);
      return false;
   }

   *id = decoded.substr(0, colon);
   *name = decoded.substr(colon + 1);
   return true;
}

} // namespace util
} // namespace job_launcher
} // namespace tavrind
