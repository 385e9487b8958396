/*
 * Runs a loopback TCP server that sends a reply in pieces and holds back the next piece until the
 * client has read the one before. To know that, it finds the client's socket in this process and
 * asks the kernel about both queues, so client and server must share a process. One thread accepts
 * and serves connections in turn: it reads the head, copies the configured reply, sends it, floods
 * filler if asked, and closes. The setters and that thread share their data under one mutex.
 */
#include <test_support/http/PieceByPieceServer.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace tavrind {
namespace test {
namespace http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kPieceWait(3);
constexpr std::chrono::seconds kCloseWait(3);
// Tested before a read, so a head can end up longer: at 65535 bytes one more read of up to 4096 is
// still allowed.
constexpr size_t kMaxRequestHead = 64 * 1024;

bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b)
{
   if (a.ss_family != b.ss_family)
      return false;
   if (a.ss_family == AF_INET)
   {
      const sockaddr_in& x = reinterpret_cast<const sockaddr_in&>(a);
      const sockaddr_in& y = reinterpret_cast<const sockaddr_in&>(b);
      return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
   }
   const sockaddr_in6& x = reinterpret_cast<const sockaddr_in6&>(a);
   const sockaddr_in6& y = reinterpret_cast<const sockaddr_in6&>(b);
   return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, 16) == 0;
}

bool localAddressIs(int fd, const sockaddr_storage& address)
{
   sockaddr_storage local{};
   socklen_t length = sizeof(local);
   return ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
          sameAddress(local, address);
}

// The descriptor of this process whose local address is the peer of the
// connection: the client's socket. -1 when there is none.
int findClientSocket(int connection)
{
   sockaddr_storage peer{};
   socklen_t length = sizeof(peer);
   if (::getpeername(connection, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
      return -1;

   int found = -1;
   if (DIR* fds = ::opendir("/proc/self/fd"))
   {
      while (dirent* entry = ::readdir(fds))
      {
         // atoi turns "." and ".." into 0, so the test for numbers above 2 drops them together
         // with the standard streams.
         int fd = std::atoi(entry->d_name);
         if (fd > 2 && fd != connection && localAddressIs(fd, peer))
         {
            found = fd;
            break;
         }
      }
      ::closedir(fds);
   }
   return found;
}

// Waits until the server's send queue and the client's receive queue are
// both empty; false when the client went away or the wait ran out.
bool waitUntilTaken(int connection, int client, const sockaddr_storage& clientAddress)
{
   const Clock::time_point deadline = Clock::now() + kPieceWait;
   while (Clock::now() < deadline)
   {
      // Checked again in each round, because the client may close its socket and the number may
      // then be reused for something else.
      if (!localAddressIs(client, clientAddress))
         return false;
      int unsent = 0;
      int unread = 0;
      // The order matters: on Linux SIOCOUTQ counts bytes not yet acknowledged, so zero means they
      // have reached the client's side, and a later zero from FIONREAD means they were read. The
      // other way round, bytes could arrive between the two calls unnoticed.
      if (::ioctl(connection, SIOCOUTQ, &unsent) != 0 || ::ioctl(client, FIONREAD, &unread) != 0)
         return false;
      if (unsent == 0 && unread == 0)
         return true;
      std::this_thread::sleep_for(std::chrono::microseconds(20));
   }
   return false;
}

// A timeout, a failed poll and a connection shut in both directions give false alike, even if
// unread bytes remain.
bool waitFor(int fd, short events, std::chrono::milliseconds timeout)
{
   pollfd entry{fd, events, 0};
   return ::poll(&entry, 1, static_cast<int>(timeout.count())) > 0 &&
          (entry.revents & (POLLERR | POLLHUP)) == 0;
}

bool waitReadable(int fd, std::chrono::milliseconds timeout)
{
   return waitFor(fd, POLLIN, timeout);
}

// Writes the filler again and again until `bytes` are out; false when the
// client went away or stopped reading.
bool flood(int connection, const std::string& filler, uint64_t bytes)
{
   uint64_t sent = 0;
   while (sent < bytes)
   {
      if (!waitFor(connection, POLLOUT, kPieceWait))
         return false;
      // The last round is cut to fit: a filler of 10 bytes and a total of 25 go out as 10, 10 and
      // 5. After a partial write the filler starts again at its first byte.
      const size_t length = static_cast<size_t>(std::min<uint64_t>(filler.size(), bytes - sent));
      const ssize_t written =
         ::send(connection, filler.data(), length, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
         return false;
      sent += written > 0 ? static_cast<uint64_t>(written) : 0;
   }
   return true;
}

} // anonymous namespace

// listenFd and port are set before the thread starts and are read without the lock; the members
// below the mutex are used under it.
struct PieceByPieceServer::Impl
{
   int listenFd = -1;
   uint16_t port = 0;
   std::atomic<bool> stopping{false};
   std::thread thread;

   mutable std::mutex mutex;
   std::vector<std::string> pieces;
   std::vector<std::pair<std::string, std::vector<std::string>>> piecesFor;
   std::string filler;
   uint64_t floodBytes = 0;
   std::vector<std::string> requestHeads;

   void run()
   {
      while (!stopping.load())
      {
         // The short timeout lets the loop notice `stopping` while no client connects.
         if (!waitReadable(listenFd, std::chrono::milliseconds(50)))
            continue;
         int connection = ::accept(listenFd, nullptr, nullptr);
         if (connection < 0)
            continue;
         serve(connection);
         ::close(connection);
      }
   }

   void serve(int connection)
   {
      int on = 1;
      ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));

      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestHead)
      {
         char buffer[4096];
         if (!waitReadable(connection, kPieceWait))
            return;
         ssize_t got = ::recv(connection, buffer, sizeof(buffer), 0);
         if (got <= 0)
            return;
         head.append(buffer, static_cast<size_t>(got));
      }

      std::vector<std::string> reply;
      std::string floodFiller;
      uint64_t floodLength = 0;
      {
         // Copying the reply keeps the lock out of the slow sending below. The head is recorded
         // before the first reply byte goes out, so a client that has its answer can already find
         // it in requestHeads().
         std::lock_guard<std::mutex> lock(mutex);
         requestHeads.push_back(head);
         reply = pieces;
         floodFiller = filler;
         floodLength = floodBytes;
         for (const auto& special : piecesFor)
         {
            // The first entry whose text occurs anywhere in the received bytes wins; it replaces
            // the general pieces and turns the flood off.
            if (head.find(special.first) != std::string::npos)
            {
               reply = special.second;
               floodFiller.clear();
               break;
            }
         }
      }

      const int client = findClientSocket(connection);
      sockaddr_storage clientAddress{};
      socklen_t length = sizeof(clientAddress);
      ::getpeername(connection, reinterpret_cast<sockaddr*>(&clientAddress), &length);

      for (size_t i = 0; i < reply.size(); ++i)
      {
         if (::send(connection, reply[i].data(), reply[i].size(), MSG_NOSIGNAL) !=
             static_cast<ssize_t>(reply[i].size()))
            return;
         // Three pieces mean two waits, none after the last. If the client's socket was not found,
         // the reply ends after the first piece.
         if (i + 1 < reply.size() &&
             (client < 0 || !waitUntilTaken(connection, client, clientAddress)))
            return;
      }
      if (!floodFiller.empty() && !flood(connection, floodFiller, floodLength))
         return;

      ::shutdown(connection, SHUT_WR);
      // Remaining input is read and dropped until the client closes. Closing with unread bytes
      // would make Linux send a reset, which could cost the client the end of the reply.
      const Clock::time_point deadline = Clock::now() + kCloseWait;
      char buffer[4096];
      while (Clock::now() < deadline && waitReadable(connection, kCloseWait))
      {
         if (::recv(connection, buffer, sizeof(buffer), 0) <= 0)
            break;
      }
   }
};

PieceByPieceServer::PieceByPieceServer(bool ipv6) : impl_(std::make_shared<Impl>())
{
   impl_->listenFd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (impl_->listenFd < 0)
      throw std::runtime_error("PieceByPieceServer: no socket");

   // The zeroed port makes bind pick a free one, which getsockname then writes back here.
   sockaddr_storage address{};
   socklen_t length = 0;
   if (ipv6)
   {
      sockaddr_in6& in6 = reinterpret_cast<sockaddr_in6&>(address);
      in6.sin6_family = AF_INET6;
      in6.sin6_addr = in6addr_loopback;
      length = sizeof(in6);
   }
   else
   {
      sockaddr_in& in = reinterpret_cast<sockaddr_in&>(address);
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(in);
   }
   if (::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
       ::listen(impl_->listenFd, 16) != 0 ||
       ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
   {
      ::close(impl_->listenFd);
      throw std::runtime_error(std::string("PieceByPieceServer: cannot listen on ") +
                               (ipv6 ? "::1" : "127.0.0.1") + ": " + std::strerror(errno));
   }
   impl_->port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                            : reinterpret_cast<sockaddr_in&>(address).sin_port);

   // The bare pointer stays valid because the destructor joins the thread before impl_ is
   // released.
   Impl* impl = impl_.get();
   impl_->thread = std::thread([impl] { impl->run(); });
}

PieceByPieceServer::~PieceByPieceServer()
{
   // The join waits for a connection still being served; the socket is closed afterwards because
   // run() polls it until then.
   impl_->stopping.store(true);
   impl_->thread.join();
   ::close(impl_->listenFd);
}

uint16_t PieceByPieceServer::port() const
{
   return impl_->port;
}

void PieceByPieceServer::setPieces(const std::vector<std::string>& pieces)
{
   std::lock_guard<std::mutex> lock(impl_->mutex);
   impl_->pieces = pieces;
}

void PieceByPieceServer::setPiecesFor(const std::string& requestText,
                                      const std::vector<std::string>& pieces)
{
   std::lock_guard<std::mutex> lock(impl_->mutex);
   impl_->piecesFor.emplace_back(requestText, pieces);
}

void PieceByPieceServer::setFlood(const std::string& filler, uint64_t bytes)
{
   std::lock_guard<std::mutex> lock(impl_->mutex);
   impl_->filler = filler;
   impl_->floodBytes = bytes;
}

// Offsets count from the start of the text and must ascend: "abcdef" cut at 2 and 4 gives "ab",
// "cd" and "ef". An offset beyond the end makes a later substr throw.
std::vector<std::string> PieceByPieceServer::cut(const std::string& text,
                                                 const std::vector<size_t>& offsets)
{
   std::vector<std::string> pieces;
   size_t start = 0;
   for (size_t offset : offsets)
   {
      pieces.push_back(text.substr(start, offset - start));
      start = offset;
   }
   pieces.push_back(text.substr(start));
   return pieces;
}

std::vector<std::string> PieceByPieceServer::requestHeads() const
{
   std::lock_guard<std::mutex> lock(impl_->mutex);
   return impl_->requestHeads;
}

} // namespace http
} // namespace test
} // namespace tavrind
