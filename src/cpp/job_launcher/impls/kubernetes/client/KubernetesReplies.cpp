/*
 * Judges each reply by its HTTP status first and its body second, and turns what is not accepted
 * into an EPROTO error. A refused status goes through refusedStatusError, which copies the reason
 * and message of a Status body into error properties, and the callers other than the list reader
 * then add the HTTP status. The predicates and describe functions work later from those properties
 * alone, without the reply. What they can tell therefore depends on which reader made the error.
 */
#include "client/KubernetesReplies.hpp"

#include <cerrno>

#include <shared_core/SafeConvert.hpp>
#include <shared_core/json/JsonReaders.hpp>

#include <core/StringUtils.hpp>
#include <core/http/Status.hpp>

#include "objects/KubernetesObjectReaders.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

namespace {

namespace status = core::http::status;

// These names are the only link between the functions that mark an error and those that read the
// mark back. The last two are independent: setting one does not make the other's test true.
const char* const kStatusProperty = "StatusCode";
const char* const kAnswerLostProperty = "AnswerLost";
const char* const kNoAnswerProperty = "NoAnswer";

// What the API server answers for a precondition that the object fails,
// and for a name that is taken.
constexpr int kConflictStatus = 409;

std::string statusText(const Reply& reply)
{
   return describeAnswer(reply.statusMessage, reply.body);
}

// A parse failure is not reported by itself: the caller reports the body.
bool parseObject(const std::string& body, core::json::Object& object)
{
   core::json::Value value;
   // parse returns an error, so a true left side means failure. A body such as [] parses but is
   // still turned down, and object is assigned only on success.
   if (value.parse(body) || !value.isObject())
      return false;
   object = value.getObject();
   return true;
}

// A refused request: the server's Status object says why, in its "reason"
// (a word such as Forbidden or AlreadyExists) and its "message", each quoted
// within bounds like the rest of the server's text.
core::Error refusedStatusError(const std::string& what, const Reply& reply,
                               const core::ErrorLocation& location)
{
   core::Error error = protocolError(what + ": " + statusText(reply), location);
   core::json::Object status;
   // A body that is not a Status, such as a proxy's HTML page, still gives a usable error: its
   // text is in the description, and only the two properties are absent.
   if (!parseObject(reply.body, status) || status["kind"].getString() != "Status")
      return error;
   for (const char* member : {"reason", "message"})
   {
      const core::json::Value value = status[member];
      if (value.isString())
         error.addProperty(member, core::string_utils::quoteUntrustedText(value.getString()));
   }
   return error;
}

} // anonymous namespace

int replyStatus(const core::Error& error)
{
   // The default of 0 is no HTTP status, so isNotFound and isConflict are both false for an error
   // that carries none.
   return core::safe_convert::stringTo<int>(error.getProperty(kStatusProperty), 0);
}

bool isNotFound(const core::Error& error)
{
   return replyStatus(error) == status::NotFound;
}

bool isConflict(const core::Error& error)
{
   return replyStatus(error) == kConflictStatus;
}

bool isAlreadyExists(const core::Error& error)
{
   // The status alone is not enough, because a failed deletion precondition is also a 409. The
   // property holds the reason after quoteUntrustedText, so the comparison relies on a plain word
   // passing through unchanged.
   return isConflict(error) && error.getProperty("reason") == "AlreadyExists";
}

void markAnswerLost(core::Error& error)
{
   error.addProperty(kAnswerLostProperty, std::string("true"));
}

bool isAnswerLost(const core::Error& error)
{
   return error.getProperty(kAnswerLostProperty) == "true";
}

std::string refusalMessage(const core::Error& error)
{
   return error.getProperty("message");
}

core::Error noAnswerError(const core::Error& error)
{
   core::Error marked = error;
   marked.addOrUpdateProperty(kNoAnswerProperty, "true");
   return marked;
}

bool isNoAnswer(const core::Error& error)
{
   return error.getProperty(kNoAnswerProperty) == "true";
}

std::string describeAnswer(const std::string& statusMessage, const std::string& body)
{
   return core::string_utils::quoteUntrustedText(statusMessage) + " - " +
          core::string_utils::quoteUntrustedText(body);
}

std::string describeFailure(const core::Error& error)
{
   const std::string description = error.getProperty("description");
   return description.empty() ? error.getSummary() : error.getSummary() + ": " + description;
}

std::string describeServerAnswer(const core::Error& error)
{
   // With status 409, reason AlreadyExists and message "x exists" the result is "409
   // AlreadyExists: x exists". With no Status body it is just "409".
   const int status = replyStatus(error);
   if (status == 0)
      return describeFailure(error);
   std::string text = std::to_string(status);
   const std::string reason = error.getProperty("reason");
   if (!reason.empty())
      text += " " + reason;
   const std::string message = refusalMessage(error);
   if (!message.empty())
      text += ": " + message;
   return text;
}

core::Error protocolError(const std::string& description, const core::ErrorLocation& location)
{
   // Refusals and unreadable bodies share this one code, so callers must tell them apart by the
   // properties and not by the code.
   return core::systemError(EPROTO, description, location);
}

core::Error readResourceReply(const Reply& reply, const std::string& target,
                              core::json::Object& object)
{
   // The status has to be checked before the body: a refusal's Status is a JSON object too and
   // would otherwise be taken for the resource.
   if (reply.status != status::Ok)
   {
      core::Error error =
         refusedStatusError("Error retrieving resource at " + target, reply, ERROR_LOCATION);
      error.addProperty(kStatusProperty, reply.status);
      return error;
   }
   if (!parseObject(reply.body, object))
   {
      // No StatusCode is added for an accepted status with a bad body, so replyStatus gives 0 and
      // describeServerAnswer falls back to the description.
      return protocolError("Invalid body returned from get resource at " + target + ": " +
                              core::string_utils::quoteUntrustedText(reply.body),
                           ERROR_LOCATION);
   }
   return core::Success();
}

core::Error readCollectionPage(const Reply& reply, const std::string& pageTarget,
                               core::json::Array& items, std::string& continueToken,
                               std::string* resourceVersion)
{
   if (reply.status != status::Ok)
   {
      // A refused page carries reason and message but no StatusCode, so isNotFound and isConflict
      // are false for it whatever the server answered.
      return refusedStatusError("Error retrieving collection at " + pageTarget, reply,
                                ERROR_LOCATION);
   }

   core::json::Object page;
   if (!parseObject(reply.body, page))
   {
      return protocolError("Invalid body returned from get collection at " + pageTarget + ": " +
                              core::string_utils::quoteUntrustedText(reply.body),
                           ERROR_LOCATION);
   }

   core::json::Object metadata;
   core::Error error = core::json::readObject(page, "metadata", metadata);
   if (error)
      return error;

   // A page of a big list holds hundreds of whole objects: its items are
   // taken out of the page and moved into the list, not copied twice.
   core::json::Array itemsInPage = arrayMemberView(page, "items", &error);
   if (error)
      return error;
   const core::json::Value taken(std::move(itemsInPage));
   core::json::Array pageItems = taken.getArray();

   // Both members may be absent and then read as "". For the token that means there is no further
   // page.
   std::string token, version;
   error = core::json::readObject(metadata, "continue", std::string(), token);
   if (!error)
      error = core::json::readObject(metadata, "resourceVersion", std::string(), version);
   if (error)
      return error;

   // All items are checked before the first is appended. If the third of 500 is not an object, the
   // caller's list stays as it was and no half page is left in it.
   for (const core::json::Value& item : pageItems)
   {
      if (!item.isObject())
      {
         return protocolError("Invalid body returned from get resource at " + pageTarget + ": " +
                                 core::string_utils::quoteUntrustedText(reply.body),
                              ERROR_LOCATION);
      }
   }
   items.append(std::move(pageItems));
   if (resourceVersion)
      *resourceVersion = version;

   continueToken = token;
   return core::Success();
}

core::Error readUnstreamedReply(const Reply& reply, const std::string& call)
{
   // There is no success path: even a 200 becomes an error here, and replyStatus then gives 200
   // for it.
   core::Error error =
      refusedStatusError(call + ": received non-streaming response", reply, ERROR_LOCATION);
   error.addProperty(kStatusProperty, reply.status);
   return error;
}

core::Error readCreateReply(const Reply& reply, const std::string& target,
                            core::json::Object& object)
{
   // Only 201 counts as created. A 200 is reported as a failure, yet mayHaveTakenEffect answers
   // true for it, so a caller can still allow for an object that exists.
   if (reply.status != status::Created)
   {
      core::Error error = refusedStatusError(
         "Invalid status returned from create resource at " + target, reply, ERROR_LOCATION);
      error.addProperty(kStatusProperty, reply.status);
      return error;
   }
   if (!parseObject(reply.body, object))
   {
      return protocolError("Invalid body returned from create resource at " + target + ": " +
                              core::string_utils::quoteUntrustedText(reply.body),
                           ERROR_LOCATION);
   }
   return core::Success();
}

bool mayHaveTakenEffect(const Reply& reply)
{
   // A true result does not mean that the write failed or succeeded, only that it cannot be ruled
   // out; an ordinary 201 gives true as well.
   if (reply.status >= 200 && reply.status < 300)
      return true;
   if (reply.status >= 500 && reply.status < 600)
      return true;
   // Outside 2xx and 5xx only the Status reason can make the outcome uncertain. A 409 with
   // AlreadyExists gives false, one with Timeout gives true, and a body that is no Status counts
   // as a refusal.
   core::json::Object status;
   if (!parseObject(reply.body, status) || status["kind"].getString() != "Status")
      return false;
   const core::json::Value reason = status["reason"];
   if (!reason.isString())
      return false;
   const std::string text = reason.getString();
   return text == "Timeout" || text == "ServerTimeout" || text == "InternalError";
}

core::Error checkDeleteReply(const Reply& reply, const std::string& target)
{
   // Accepting 404 lets a deletion be repeated after a lost answer without turning into a failure.
   if (reply.status == status::Ok || reply.status == status::NotFound)
      return core::Success();
   // The misspelt word is kept: it is the text that operators search logs for.
   core::Error error = refusedStatusError(
      "Invalid status retruned for delete resource from " + target, reply, ERROR_LOCATION);
   error.addProperty(kStatusProperty, reply.status);
   return error;
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
