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
 * reader never sees half of it. The new file is flushed to the disk before
 * the rename and the directory after it, so that a power loss brings back
 * neither half a file nor the content before the write. A file system that
 * cannot flush a directory at all (its fsync answers EINVAL) has the file
 * written without that flush.
 *
 * Several plugins of one launcher host share the default scratch path, and
 * with it the file: a write takes an exclusive lock on the file's directory
 * (the scratch path itself, so that no file of its own has an owner that a
 * later start as another user cannot use), reads what the file holds,
 * merges its own entries in and renames its new file into place before it
 * lets go, so that no plugin's write drops another's entries. The lock is
 * tried once, never waited for: a write that finds it held fails at once,
 * and the caller tries again later. The new file has a name of its own for
 * each write (".new-" and six random characters); one that is there while
 * the lock is held is a writer's that died before its rename, and the write
 * removes it. On a file system without locks the write goes on without one.
 * A writer running as root in a directory that belongs to another account
 * gives its new file to that account, which the plugins that run as it can
 * then read.
 *
 * An entry's time is taken only between the epoch and a day ahead of the
 * reader's clock: a time outside that is damage, and the entry is left out.
 *
 * Threads: any; the caller orders the writes of one file within a process,
 * the lock orders them between processes.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_REFUSED_SUBMISSIONS_FILE_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_REFUSED_SUBMISSIONS_FILE_HPP

#include <cstddef>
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

// What a write keeps of the entries it merges: none remembered before
// `oldest`, and of the rest the `count` newest.
struct RefusedFileBounds
{
   boost::posix_time::ptime oldest; // UTC
   std::size_t count;
};

// No entries and no error when the file does not exist; an error for one
// that cannot be read or is not what writeRefusedSubmissions writes. An
// entry whose time is before the epoch or more than a day after `utcNow` is
// left out, with one WARNING for all of them.
core::Error readRefusedSubmissions(const std::string& path, const boost::posix_time::ptime& utcNow,
                                   std::vector<RefusedEntry>* pEntries);

// What became of a write's lock.
enum class RefusedFileLock
{
   Held,       // the write ran under it
   Busy,       // another process holds it: nothing was written
   Unsupported // the file system has no locks: the write ran without one
};

// What a write met besides its error.
struct RefusedFileWrite
{
   RefusedFileLock lock = RefusedFileLock::Held;
   // The directory whose file system cannot flush a directory, where the
   // write counts as done without that flush; "" when it was flushed, or
   // the write did not get that far.
   std::string unflushableDirectory;
};

// Merges the entries into what the file holds, under the directory's lock:
// an entry that the file holds too (equal in every field but the time)
// keeps the later time, and the file gets the merged entries within the
// bounds, oldest first. A file that cannot be read is logged and replaced.
// An error also when the lock is busy (pWrite->lock says so), and when the
// directory cannot be flushed after the rename: the file is in place then,
// but a power loss may still undo the write. A file system that cannot
// flush a directory is no error (pWrite->unflushableDirectory names it).
core::Error writeRefusedSubmissions(const std::string& path,
                                    const std::vector<RefusedEntry>& entries,
                                    const boost::posix_time::ptime& utcNow,
                                    const RefusedFileBounds& bounds, RefusedFileWrite* pWrite);

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
