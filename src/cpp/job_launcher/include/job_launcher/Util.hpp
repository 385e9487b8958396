/*
 * Util.hpp
 *
 * Small helpers of the launcher framework: debug lines whose text a callback
 * builds, debug lines for errors, and the packing of a job id with a name into
 * one text and back. No state; any thread may call them.
 */
#ifndef JOB_LAUNCHER_UTIL_HPP
#define JOB_LAUNCHER_UTIL_HPP

#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

namespace tavrind {
namespace core {
class Error;
} // namespace core

namespace job_launcher {

struct RoutingConnectionContext;

namespace util {

// Runs the action at every call, whatever the log levels, and logs its text
// at DEBUG without a location. Exceptions of the action reach the caller.
void debugLog(const boost::function<std::string()>& action);

// The same, with the text prefixed by "[<connection id>][<peer name>] ".
void debugLog(const boost::shared_ptr<RoutingConnectionContext>& context,
              const boost::function<std::string()>& action);

// Logs the error's log text at DEBUG.
void debugLogError(const core::Error& error);

// The base64 text of id + ":" + name, with every "/" replaced by "-".
bool encodeJobId(const std::string& id, const std::string& name, std::string* encodedId);

// The reverse of encodeJobId; the id ends at the first ":" of the decoded
// text. False, with the cause logged, when the text cannot be decoded or holds
// no ":"; id and name are then left unchanged.
bool decodeJobId(const std::string& encodedId, std::string* id, std::string* name);

} // namespace util
} // namespace job_launcher
} // namespace tavrind

#endif
