/*
 * Listeners.hpp
 *
 * Loopback peers that never answer, for connection failure tests:
 *
 * - RefusingListener: a port on 127.0.0.1 where every connection is refused.
 *   The port stays bound (without listening) for the object's life, so no
 *   other socket can take it meanwhile.
 * - SilentListener: accepts connections on 127.0.0.1 and never writes a
 *   byte; it reads and keeps what clients send, and holds each connection
 *   until the client closes it or the listener is destroyed.
 * - StalledListener: a listening port whose accept queue is kept full, so a
 *   new connection attempt is never completed (the kernel drops its SYN):
 *   the target for connection time-outs. On 127.0.0.1, or on another
 *   address of 127.0.0.0/8 (such as 127.0.0.2) for a peer that must have an
 *   address of its own.
 *
 * Any thread may call them. SilentListener runs one thread of its own; its
 * mutex guards the connection count and the bytes received. The destructors
 * close every socket and join the thread.
 *
 * Link: tavrind_test_http.
 */
#ifndef TEST_SUPPORT_HTTP_LISTENERS_HPP
#define TEST_SUPPORT_HTTP_LISTENERS_HPP

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavrind {
namespace test {
namespace http {

class RefusingListener
{
public:
   RefusingListener();
   ~RefusingListener();
   RefusingListener(const RefusingListener&) = delete;
   RefusingListener& operator=(const RefusingListener&) = delete;

   uint16_t port() const { return port_; }

private:
   int fd_ = -1;
   uint16_t port_ = 0;
};

class SilentListener
{
public:
   SilentListener();
   ~SilentListener();
   SilentListener(const SilentListener&) = delete;
   SilentListener& operator=(const SilentListener&) = delete;

   uint16_t port() const;

   size_t acceptedConnections() const;
   bool waitForConnections(size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));

   // Everything received so far, all connections joined in arrival order.
   std::string received() const;
   // Waits until the bytes received contain the text; false on time-out.
   bool waitForReceived(const std::string& text,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
   struct Impl;
   std::shared_ptr<Impl> impl_;
};

class StalledListener
{
public:
   explicit StalledListener(const std::string& host = "127.0.0.1");
   ~StalledListener();
   StalledListener(const StalledListener&) = delete;
   StalledListener& operator=(const StalledListener&) = delete;

   uint16_t port() const { return port_; }

private:
   int listenFd_ = -1;
   std::vector<int> fillers_;
   uint16_t port_ = 0;
};

} // namespace http
} // namespace test
} // namespace tavrind

#endif
