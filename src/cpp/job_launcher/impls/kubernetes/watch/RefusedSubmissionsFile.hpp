/*
 * RefusedSubmissionsFile.hpp
 *
 * The file that keeps the refused submissions across a restart: a JSON
 * object whose "refused" array holds each key with the UTC time it was
 * remembered at (seconds since the epoch), and a Job's uid where the key is
 * its name (an entry without one is a submission id). The file lies in the scratch
 * path, which other users may share with a process that lowered its
 * privileges: it is read and written without following a symlink, written
 * whole to a new file of mode 0600 that is then renamed into place, so a
 * reader never sees half of it.
 *
 * Threads: any; the caller orders the writes of one file.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_REFUSED_SUBMISSIONS_FILE_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_REFUSED_SUBMISSIONS_FILE_HPP

#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <shared_core/Error.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

struct RefusedEntry
{
   std::string key;                // a submission id, or a Job's name
   boost::posix_time::ptime since; // UTC
   std::string uid;                // the Job's uid; "" for a submission id
};

// No entries and no error when the file does not exist; an error for one
// that cannot be read or is not what writeRefusedSubmissions writes.
core::Error readRefusedSubmissions(const std::string& path, std::vector<RefusedEntry>* pEntries);

core::Error writeRefusedSubmissions(const std::string& path,
                                    const std::vector<RefusedEntry>& entries);

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
