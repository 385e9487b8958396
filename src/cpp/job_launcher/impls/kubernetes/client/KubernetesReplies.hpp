/*
 * KubernetesReplies.hpp
 *
 * How the REST calls of the Kubernetes client judge the API server's replies:
 * which statuses each kind of call accepts, what it reads out of the body,
 * and the error it reports otherwise (a protocol error, EPROTO, whose
 * "description" names the target, the reason phrase and the body, with the
 * "reason" and "message" of a refusal's Status object as properties). Pure
 * functions of the reply; any thread.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_KUBERNETES_REPLIES_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_KUBERNETES_REPLIES_HPP

#include <string>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

// The parts of a reply that are judged.
struct Reply
{
   int status;
   std::string statusMessage;
   const std::string& body;
};

// A single-object read: 200 with a JSON object. Other statuses carry the
// property "StatusCode", which replyStatus and isNotFound read back.
core::Error readResourceReply(const Reply& reply, const std::string& target,
                              core::json::Object& object);

// One page of a list: 200 with an object whose "metadata" and "items" are
// present. Appends the page's items to items and gives the next page's token
// ("" when the list is complete) and, when asked, the page's
// resourceVersion ("" when it has none); on failure items is left as it was.
core::Error readCollectionPage(const Reply& reply, const std::string& pageTarget,
                               core::json::Array& items, std::string& continueToken,
                               std::string* resourceVersion = nullptr);

// A creation: 201 with the created object. Other statuses carry the
// property "StatusCode", as for a read.
core::Error readCreateReply(const Reply& reply, const std::string& target,
                            core::json::Object& object);

// Whether a write (a creation or a deletion) whose answer was judged a
// failure may all the same have been carried out: a success that did not
// read as expected, and a server error (5xx, or a Status whose reason is
// Timeout, ServerTimeout or InternalError), which the API server also sends
// while a write it has taken may still complete. A 4xx answer (validation,
// quota, forbidden, too many requests) is a refusal.
bool mayHaveTakenEffect(const Reply& reply);

// A deletion: 200, or 404 for an object that is already gone. Other
// statuses carry the property "StatusCode" as for a read.
core::Error checkDeleteReply(const Reply& reply, const std::string& target);

// A streaming call (a watch, a pod log) whose answer was not streamed: an
// error answer, which the client never streams, or a success without a
// body. Named after the call, with the Status's "reason" and "message" as
// for a refused request, and the HTTP status as replyStatus reads it.
core::Error readUnstreamedReply(const Reply& reply, const std::string& call);

// The HTTP status that a failed single-object read or creation carries, or
// 0 for an error that carries none.
int replyStatus(const core::Error& error);

// Whether a failed single-object read found no such object (404).
bool isNotFound(const core::Error& error);

// Whether a failed request was answered 409 Conflict: a deletion met a
// precondition that the object of that name does not meet (it is another
// object), or a creation met a name that is taken.
bool isConflict(const core::Error& error);

// Whether a refused creation met a name that is taken: 409 with a Status
// whose reason is AlreadyExists. The server created nothing.
bool isAlreadyExists(const core::Error& error);

// A failure of a request that was written whole but got no answer (a
// reset, an early end of the stream, a limit that ran out while waiting): the
// server may have acted on it. createJob marks such failures.
void markAnswerLost(core::Error& error);
bool isAnswerLost(const core::Error& error);

// The "message" of the refusal's Status object, quoted within bounds, or ""
// for an error that carries none.
std::string refusalMessage(const core::Error& error);
// An exchange that got no answer: the server could not be reached, or did
// not answer within the limits. The error keeps its code and carries the
// property "NoAnswer", which isNoAnswer reads back; the watcher tells an
// outage from a server that answers badly by it.
core::Error noAnswerError(const core::Error& error);
bool isNoAnswer(const core::Error& error);

// The error's summary and what it says happened, on one line.
std::string describeFailure(const core::Error& error);

// What the API server answered a refused request, as an operator reads it:
// "<HTTP status> <Status reason>: <Status message>" (403 Forbidden, and what
// the Role lacks), each part that the answer had; describeFailure for an
// error that carries no answer's status.
std::string describeServerAnswer(const core::Error& error);

// The reason phrase and the body of an answer as error descriptions give
// them: "<reason> - <body>", each quoted (bounded, control characters
// escaped) because the server's text must not forge log lines.
std::string describeAnswer(const std::string& statusMessage, const std::string& body);

// A protocol error (EPROTO) with the text as its "description".
core::Error protocolError(const std::string& description, const core::ErrorLocation& location);

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
