/*
 * JobJsonOverrides.hpp
 *
 * Values that a profile sets into the Kubernetes Job objects of a user's
 * jobs: a list of "JSON pointer":"value file" pairs, each file holding one
 * JSON value, set in list order into the object before it is sent. Files are
 * read anew at every parse, so a changed file takes effect with the next job.
 *
 * No state and no lock; any thread may call them, each on its own object.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_JOB_JSON_OVERRIDES_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_JOB_JSON_OVERRIDES_HPP

#include <string>
#include <utility>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

// (JSON pointer text, value read from its file), in the order written.
typedef std::vector<std::pair<std::string, core::json::Value>> JobJsonOverrides;

// Parses "\"ptr\":\"file\",\"ptr2\":\"file2\"" and reads each file, appending
// each pair as soon as its file has been read. A format error is a generic
// error 22 (2 for a missing file) with the byte offset in "pos"; on any error
// the pairs before the failing one stay appended.
core::Error parseJobJsonOverrides(const std::string& text, JobJsonOverrides* pOverrides);

// Sets each value at its pointer in the object, creating what is missing; a
// pointer that does not parse, or whose array index lies beyond the end of
// its array ("-" or the array's length appends), is logged and skipped.
void applyJobJsonOverrides(const JobJsonOverrides& overrides, core::json::Object* pObject);

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
