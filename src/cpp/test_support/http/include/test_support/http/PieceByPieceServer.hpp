/*
 * PieceByPieceServer.hpp
 *
 * A loopback HTTP peer that writes its reply in pieces which the client
 * reads one at a time: after each piece but the last, the server waits until
 * the kernel has handed every byte of it to the client process (its own send
 * queue empty and the client socket's receive queue empty), so each piece
 * arrives in a read of its own. This is what tests of incremental readers
 * need: a reply split at a chosen offset really reaches the reader split
 * there. Nagle's algorithm is off, so no piece waits to be joined with the
 * next.
 *
 * The client must live in this process (its socket is found among the
 * process's descriptors by its address). Connections are served one after
 * another: read the request head, write the pieces (and the flood, if any),
 * shut the write side down and wait (a few seconds at most) for the client to
 * close. Every wait is
 * bounded; a client that stops reading or goes away ends the reply early.
 *
 * Threads: one of its own; setPieces and the accessors may be called from
 * any thread, and the mutex guards the reply and the request heads. The
 * destructor stops the thread and closes every socket.
 *
 * Link: tavrind_test_http.
 */
#ifndef TEST_SUPPORT_HTTP_PIECE_BY_PIECE_SERVER_HPP
#define TEST_SUPPORT_HTTP_PIECE_BY_PIECE_SERVER_HPP

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavrind {
namespace test {
namespace http {

class PieceByPieceServer
{
public:
   // On 127.0.0.1, or on ::1 with ipv6. Throws when the address cannot be
   // bound (a host without IPv6 loopback).
   explicit PieceByPieceServer(bool ipv6 = false);
   ~PieceByPieceServer();
   PieceByPieceServer(const PieceByPieceServer&) = delete;
   PieceByPieceServer& operator=(const PieceByPieceServer&) = delete;

   uint16_t port() const;

   // The reply for the connections that come from now on.
   void setPieces(const std::vector<std::string>& pieces);

   // The reply for connections whose request head holds the text, in place
   // of the one above (and without its flood); the first such text found
   // counts. A client that makes a small call before its big one gets each
   // its own answer.
   void setPiecesFor(const std::string& requestText, const std::vector<std::string>& pieces);

   // After the pieces, the filler written again and again until `bytes` of
   // it are out (a body larger than any the client may hold), without ever
   // holding more than the filler. The flood stops early when the client
   // closes or stops reading for a few seconds.
   void setFlood(const std::string& filler, uint64_t bytes);

   // The reply cut at the offsets (ascending, each inside the text).
   static std::vector<std::string> cut(const std::string& text, const std::vector<size_t>& offsets);

   // The request heads received so far, in order.
   std::vector<std::string> requestHeads() const;

private:
   struct Impl;
   std::shared_ptr<Impl> impl_;
};

} // namespace http
} // namespace test
} // namespace tavrind

#endif
