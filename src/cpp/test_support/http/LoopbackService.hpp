/*
 * LoopbackService.hpp
 *
 * What every test peer of tavrind_test_http does to come up: listen on
 * 127.0.0.1 with a port the system picks, and run its I/O context on a
 * thread of its own. Internal to tavrind_test_http; called from the peer's
 * constructor, before its thread runs.
 */
#ifndef TEST_SUPPORT_HTTP_LOOPBACK_SERVICE_HPP
#define TEST_SUPPORT_HTTP_LOOPBACK_SERVICE_HPP

#include <cstdint>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tavrind {
namespace test {
namespace http {

// Opens, binds and listens; the port is the acceptor's local endpoint's.
void listenOnLoopback(boost::asio::ip::tcp::acceptor& acceptor);

// Runs the context until it has no more work. A handler that throws is
// reported on standard error under the owner's name and the loop goes on, so
// one broken test handler does not take the server down with it.
std::thread runServiceThread(boost::asio::io_context& io, const char* owner);

// "http://127.0.0.1:PORT" or "https://..." followed by the path.
std::string loopbackUrl(bool tls, uint16_t port, const std::string& path);

} // namespace http
} // namespace test
} // namespace tavrind

#endif
