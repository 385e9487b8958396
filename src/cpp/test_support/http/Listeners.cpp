/*
 * Provides loopback peers that fail a client in different ways: one refuses connections, one
 * leaves connection attempts hanging, and one accepts and records bytes but does not answer. The
 * first two only hold sockets in a certain state until destruction. The third runs accept and read
 * loops on its own thread and shares its count and received bytes with test threads under a mutex.
 */
#include <test_support/http/Listeners.hpp>
#include "LoopbackService.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

namespace tavrind {
namespace test {
namespace http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

sockaddr_in loopback(uint16_t port, const std::string& host = "127.0.0.1")
{
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_port = htons(port);
   if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
       (ntohl(address.sin_addr.s_addr) >> 24) != 127)
      throw std::runtime_error("not a loopback address: " + host);
   return address;
}

// A TCP socket bound to the loopback address and a port the system picks.
int boundSocket(uint16_t* port, const std::string& host = "127.0.0.1")
{
   int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0)
      throw std::runtime_error("socket failed");
   // Port 0 lets the system choose; getsockname then overwrites this address with the port it
   // picked.
   sockaddr_in address = loopback(0, host);
   socklen_t length = sizeof(address);
   if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
   {
      ::close(fd);
      throw std::runtime_error("bind to " + host + " failed");
   }
   *port = ntohs(address.sin_port);
   return fd;
}

} // namespace

// The socket is bound but does not listen, so the system refuses connections to it. Holding it
// open keeps another socket from being given the port.
RefusingListener::RefusingListener()
{
   fd_ = boundSocket(&port_);
}

RefusingListener::~RefusingListener()
{
   ::close(fd_);
}

StalledListener::StalledListener(const std::string& host)
{
   listenFd_ = boundSocket(&port_, host);
   // With a backlog of 0 the accept queue holds one connection. Fill it,
   // then go on until an attempt stays unanswered: from then on every new
   // SYN is dropped.
   if (::listen(listenFd_, 0) != 0)
      throw std::runtime_error("listen failed");
   sockaddr_in address = loopback(port_, host);
   for (int attempt = 0; attempt < 16; ++attempt)
   {
      // Non-blocking, so that the attempt that hangs does not hang this constructor as well.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0)
         break;
      // Connected fillers stay open too, since they occupy the queue.
      fillers_.push_back(fd);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
         continue;
      pollfd waiting{fd, POLLOUT, 0};
      // A result of 0 means no answer within 200 ms. An attempt that gets an answer leads to
      // another one, so 16 attempts wait about 3.2 seconds at most.
      if (::poll(&waiting, 1, 200) == 0)
         return; // this one hangs: the queue is full
   }
   // The destructor does not run when a constructor throws, so the sockets are closed by hand
   // here.
   for (int fd : fillers_)
      ::close(fd);
   ::close(listenFd_);
   throw std::runtime_error("could not fill the accept queue");
}

StalledListener::~StalledListener()
{
   for (int fd : fillers_)
      ::close(fd);
   ::close(listenFd_);
}

// The sockets list is used only on the I/O thread and needs no lock. The mutex covers the count
// and the received bytes, which test threads read.
struct SilentListener::Impl : std::enable_shared_from_this<SilentListener::Impl>
{
   asio::io_context io;
   asio::ip::tcp::acceptor acceptor{io};
   std::vector<std::shared_ptr<asio::ip::tcp::socket>> sockets;
   std::thread thread;

   mutable std::mutex mutex;
   std::condition_variable changed;
   size_t accepted = 0;
   std::string received;

   void accept()
   {
      auto self = shared_from_this();
      acceptor.async_accept([self](const error_code& ec, asio::ip::tcp::socket socket) {
         if (ec)
            return;
         auto held = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
         self->sockets.push_back(held);
         {
            std::lock_guard<std::mutex> lock(self->mutex);
            ++self->accepted;
         }
         self->changed.notify_all();
         // Each connection gets its own buffer, and the pending read handler keeps both socket and
         // buffer alive.
         self->read(held, std::make_shared<std::array<char, 4096>>());
         self->accept();
      });
   }

   void read(const std::shared_ptr<asio::ip::tcp::socket>& socket,
             const std::shared_ptr<std::array<char, 4096>>& buffer)
   {
      auto self = shared_from_this();
      socket->async_read_some(asio::buffer(*buffer),
                              [self, socket, buffer](const error_code& ec, size_t size) {
                                 if (ec)
                                 {
                                    // Closed by the client or by the listener: nothing to answer.
                                    error_code ignored;
                                    socket->close(ignored);
                                    return;
                                 }
                                 {
                                    std::lock_guard<std::mutex> lock(self->mutex);
                                    // Bytes from all connections go into one string in the order
                                    // their reads complete.
                                    self->received.append(buffer->data(), size);
                                 }
                                 self->changed.notify_all();
                                 self->read(socket, buffer);
                              });
   }
};

SilentListener::SilentListener() : impl_(std::make_shared<Impl>())
{
   listenOnLoopback(impl_->acceptor);
   impl_->accept();
   // The pending accept is what keeps run() going, so it must be queued before the thread starts.
   // A raw pointer is enough because the destructor joins the thread while it still holds the
   // state.
   impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

SilentListener::~SilentListener()
{
   // Closing makes the pending accept and reads complete with an error, and their handlers then
   // start nothing new. With no work left run() returns, which lets the join finish.
   std::shared_ptr<Impl> impl = impl_;
   asio::post(impl->io, [impl] {
      error_code ignored;
      impl->acceptor.close(ignored);
      for (const auto& socket : impl->sockets)
         socket->close(ignored);
      impl->sockets.clear();
   });
   impl->thread.join();
}

uint16_t SilentListener::port() const
{
   return impl_->acceptor.local_endpoint().port();
}

size_t SilentListener::acceptedConnections() const
{
   std::lock_guard<std::mutex> lock(impl_->mutex);
   return impl_->accepted;
}

bool SilentListener::waitForConnections(size_t count, std::chrono::milliseconds timeout)
{
   std::unique_lock<std::mutex> lock(impl_->mutex);
   // The count is a total since the start, so connections accepted before the call are included.
   return impl_->changed.wait_for(lock, timeout, [&] { return impl_->accepted >= count; });
}

std::string SilentListener::received() const
{
   std::lock_guard<std::mutex> lock(impl_->mutex);
   return impl_->received;
}

bool SilentListener::waitForReceived(const std::string& text, std::chrono::milliseconds timeout)
{
   std::unique_lock<std::mutex> lock(impl_->mutex);
   // Searches everything received so far, so text split over reads is found: "GE" followed by "T
   // /" matches "GET /". An empty text matches at once.
   return impl_->changed.wait_for(lock, timeout,
                                  [&] { return impl_->received.find(text) != std::string::npos; });
}

} // namespace http
} // namespace test
} // namespace tavrind
