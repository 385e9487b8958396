/*
 * OutputTextSplitter.hpp
 *
 * Cuts a job's log text, as it arrives in pieces of any size, into the
 * output messages for the launcher: none larger than the message limit
 * (1 MiB) as its frame holds it, JSON-escaped (a control character takes up
 * to 6 bytes there) and with each ill-formed UTF-8 part as U+FFFD (3 bytes),
 * so that no frame comes near the launcher's frame limit whatever bytes the
 * log holds. A longer run of text is cut after the last line end within the
 * limit, or, without one there, between two characters, so that no UTF-8
 * sequence (and no ill-formed part) is cut. A piece
 * whose last UTF-8 sequence is still incomplete keeps that sequence back
 * (at most 3 bytes) until the bytes that complete it arrive, so a sequence
 * that the server or the connection cut in two reaches the launcher whole;
 * everything else goes out at once, a partial last line included, since a
 * followed log may wait a long time for its next line.
 *
 * Threads: one caller at a time (the stream's log connection delivers one
 * piece after another); no lock of its own. A plain value owned by its stream.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_OUTPUT_TEXT_SPLITTER_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_OUTPUT_TEXT_SPLITTER_HPP

#include <cstddef>
#include <functional>
#include <string>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

class OutputTextSplitter
{
public:
   using Emit = std::function<void(const std::string&)>;

   // The most bytes a message's text takes in its frame; a smaller limit
   // is raised to 6, the largest size of one character there.
   static constexpr std::size_t kMaxMessageSize = std::size_t{1024} * 1024;

   explicit OutputTextSplitter(std::size_t maxMessageSize = kMaxMessageSize);

   // Hands every message that the text completes to emit, in order.
   void add(const std::string& text, const Emit& emit);

   // At the end of the log: what was kept back, as it is.
   void flush(const Emit& emit);

private:
   // How many bytes of text[from, end) one message can take: whole
   // characters whose size in the frame stays within the limit.
   std::size_t fittingLength(const std::string& text, std::size_t from, std::size_t end) const;

   const std::size_t maxMessageSize_;
   std::string held_;
};

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
