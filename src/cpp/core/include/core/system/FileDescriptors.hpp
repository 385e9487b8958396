/*
 * FileDescriptors.hpp
 *
 * Listing and closing the open descriptors of a process: in the process
 * itself, or in a freshly forked child on behalf of its parent. The parent
 * lists the child's descriptors from /proc and sends their numbers through a
 * pipe; the child closes them with async-signal-safe calls only, so it may
 * do so between fork and exec in a program with several threads. Also
 * pointing the standard streams at /dev/null.
 *
 * Descriptors belong to the whole process: these functions are meant for
 * start-up, daemonising and a child before exec. No state is kept.
 */
#ifndef CORE_SYSTEM_FILE_DESCRIPTORS_HPP
#define CORE_SYSTEM_FILE_DESCRIPTORS_HPP

#include <cstdint>
#include <vector>

#include <sys/types.h>

#include <core/system/PosixSystem.hpp>

namespace tavrind {
namespace core {

class Error;

namespace system {

// Appends the numbers of the descriptors that pid has open, as its /proc fd
// directory lists them; the listing's error is returned.
Error getOpenFds(PidType pid, std::vector<std::uint32_t>* pFds);
Error getOpenFds(std::vector<std::uint32_t>* pFds);

// Close every open descriptor of this process from 0, respectively 3, up.
// A descriptor already gone (EBADF, such as the one the listing used) is
// passed over; another close failure ends the call with its error.
Error closeAllFileDescriptors();
Error closeNonStdFileDescriptors();

// Closes 3 up to fdLimit - 1 without listing them; the unlimited value
// counts as 1024.
void closeNonStdFileDescriptorsBelow(RLimitType fdLimit);

// close(0), close(1) and close(2), results ignored.
void closeStdFileDescriptors();

// Opens /dev/null and duplicates it twice, so that the three lowest free
// descriptors (0, 1 and 2 after closeStdFileDescriptors) read and write it.
// Failures are logged.
void attachStdFileDescriptorsToDevNull();

// closeStdFileDescriptors, attachStdFileDescriptorsToDevNull, then C++
// streams are synchronised with C stdio again.
void redirectStdStreamsToDevNull();

// The parent's side: writes the number of every descriptor childPid has
// open through pipeFd as a native int, then -1. A listing failure is logged
// at debug level and sends only the end marker; a failed write is returned.
// fdStart is left to the child's side.
Error closeChildFileDescriptorsFrom(PidType childPid, int pipeFd, std::uint32_t fdStart);

// The child's side: reads the numbers until -1 and closes each one from
// fdStart up and below fdLimit, except pipeFd. When the pipe ends or fails,
// or the end marker comes first, closes every descriptor from fdStart up to
// fdLimit - 1 except pipeFd instead (the unlimited value counts as 1024).
// Only async-signal-safe calls.
void closeFileDescriptorsFromParent(int pipeFd, std::uint32_t fdStart, RLimitType fdLimit);

} // namespace system
} // namespace core
} // namespace tavrind

#endif
