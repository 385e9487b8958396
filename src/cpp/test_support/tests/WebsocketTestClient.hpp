/*
 * WebsocketTestClient.hpp
 *
 * A small websocket client written here from the protocol's rules, to check
 * the fake API server's pod streams apart from websocketpp's own client:
 * sends masked frames, reads unmasked ones. Every read is bounded by a
 * watchdog that shuts the socket down when the test's time (20 s) is up.
 * Used by one test thread.
 */
#ifndef TEST_SUPPORT_TESTS_WEBSOCKET_TEST_CLIENT_HPP
#define TEST_SUPPORT_TESTS_WEBSOCKET_TEST_CLIENT_HPP

#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <test_support/http/TestPki.hpp>
#include <test_support/kubernetes/FakeKubernetesApi.hpp>

namespace tavrind {
namespace test {
namespace kubernetes {

// Speaks the client side of a websocket over TCP or TLS, with blocking calls made straight on
// Boost.Asio. Construction connects and, for TLS, does the handshake; upgrade() must come next,
// since it consumes the HTTP head that precedes the frames. After that, send() and read() exchange
// frames, while body() fetches the content of a refused upgrade. Everything received passes
// through one buffer, input_, so bytes that arrive early wait there for the next call. A second
// thread shares only the socket and the finished_ flag, and ends blocked calls by shutting the
// socket down.
class WebsocketClient
{
public:
   struct Frame
   {
      int opcode = -1; // -1: the connection ended
      std::string payload;
   };

   explicit WebsocketClient(const FakeKubernetesApi& fake, bool tls)
      : context_(boost::asio::ssl::context::tls_client), stream_(io_, context_), tls_(tls)
   {
      if (tls)
      {
         context_.load_verify_file(http::TestPki::shared().caFile());
         context_.set_verify_mode(boost::asio::ssl::verify_peer);
      }
      tcp().connect({boost::asio::ip::make_address("127.0.0.1"),
                     const_cast<FakeKubernetesApi&>(fake).server().port()});
      // Started once the socket is connected, so there is a handle to shut down, and before the
      // handshake, so that is bounded too. The predicate makes a spurious wakeup harmless:
      // wait_for gives false only if finished_ is still unset when the time is up.
      watchdog_ = std::thread([this] {
         std::unique_lock<std::mutex> lock(mutex_);
         if (!done_.wait_for(lock, std::chrono::seconds(20), [this] { return finished_; }))
            ::shutdown(tcp().native_handle(), SHUT_RDWR);
      });
      if (tls)
         stream_.handshake(boost::asio::ssl::stream_base::client);
   }

   // The thread has to be joined before the members it uses go away; destroying a joinable
   // std::thread would end the process. No close frame is sent here.
   ~WebsocketClient()
   {
      {
         std::lock_guard<std::mutex> lock(mutex_);
         finished_ = true;
      }
      done_.notify_all();
      watchdog_.join();
   }

   // Sends the upgrade request, offering the subprotocols when there are
   // any; answers the status line and headers.
   std::string upgrade(const std::string& target, const std::string& token,
                       const std::string& subprotocols = std::string())
   {
      std::string request =
         "GET " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
         "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\nAuthorization: Bearer " +
         token + "\r\n" +
         (subprotocols.empty() ? std::string()
                               : "Sec-WebSocket-Protocol: " + subprotocols + "\r\n") +
         "\r\n";
      writeAll(request);
      boost::system::error_code ec;
      // The count runs through the blank line, but input_ may already hold more, such as the first
      // frames sent right behind the head. Only the head is cut off below.
      size_t end =
         tls_
            ? boost::asio::read_until(stream_, boost::asio::dynamic_buffer(input_), "\r\n\r\n", ec)
            : boost::asio::read_until(tcp(), boost::asio::dynamic_buffer(input_), "\r\n\r\n", ec);
      if (ec)
         return input_;
      std::string head = input_.substr(0, end);
      input_.erase(0, end);
      return head;
   }

   // The body of a refusal, by the head's Content-Length.
   std::string body(const std::string& head)
   {
      size_t found = head.find("Content-Length: ");
      std::string content;
      // 16 is the length of "Content-Length: ". Without that header, or if the connection ends too
      // soon, the answer is empty.
      if (found != std::string::npos)
         take(std::stoul(head.substr(found + 16)), &content);
      return content;
   }

   void send(int opcode, const std::string& payload)
   {
      // 0x80 marks a final, unfragmented frame: opcode 1 gives 0x81.
      std::string frame(1, static_cast<char>(0x80 | opcode));
      const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
      if (payload.size() < 126)
         frame += static_cast<char>(0x80 | payload.size());
      else
      {
         // 126 announces a two-byte length, high byte first: 300 goes out as 0x01 0x2c. This form
         // carries sizes up to 65535.
         frame += static_cast<char>(0x80 | 126);
         frame += static_cast<char>(payload.size() >> 8);
         frame += static_cast<char>(payload.size() & 0xff);
      }
      frame.append(reinterpret_cast<const char*>(mask), 4);
      for (size_t i = 0; i < payload.size(); ++i)
         frame += static_cast<char>(payload[i] ^ mask[i % 4]);
      writeAll(frame);
   }

   void sendClose(int code)
   {
      // The code travels high byte first: 1000 is 0x03 0xe8.
      send(8, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)});
   }

   Frame read()
   {
      Frame frame;
      std::string header;
      if (!take(2, &header))
         return frame;
      unsigned char first = header[0];
      unsigned char second = header[1];
      EXPECT_EQ(0, second & 0x80) << "a server's frames are not masked";
      uint64_t length = second & 0x7f;
      std::string extended;
      // An extended length is big-endian, so the bytes 0x01 0x00 mean 256. The casts keep bytes
      // above 0x7f from being sign-extended.
      if (length == 126 && take(2, &extended))
         length = (static_cast<unsigned char>(extended[0]) << 8) |
                  static_cast<unsigned char>(extended[1]);
      else if (length == 127 && take(8, &extended))
      {
         length = 0;
         for (char c : extended)
            length = (length << 8) | static_cast<unsigned char>(c);
      }
      if (!take(static_cast<size_t>(length), &frame.payload))
         return Frame();
      // Set only once the whole payload is in, so a frame cut short still reads as -1. The
      // final-frame bit is dropped, so fragments come back as separate frames.
      frame.opcode = first & 0x0f;
      return frame;
   }

private:
   boost::asio::ip::tcp::socket& tcp() { return stream_.next_layer(); }

   void writeAll(const std::string& bytes)
   {
      if (tls_)
         boost::asio::write(stream_, boost::asio::buffer(bytes));
      else
         boost::asio::write(tcp(), boost::asio::buffer(bytes));
   }

   // Moves exactly size bytes from input_ to out, reading only what is missing; any surplus stays
   // for the next call. The buffer's size, not ec, decides success, so bytes that came before the
   // connection ended still count. On false, out is untouched.
   bool take(size_t size, std::string* out)
   {
      boost::system::error_code ec;
      if (input_.size() < size)
      {
         size_t missing = size - input_.size();
         if (tls_)
            boost::asio::read(stream_, boost::asio::dynamic_buffer(input_),
                              boost::asio::transfer_at_least(missing), ec);
         else
            boost::asio::read(tcp(), boost::asio::dynamic_buffer(input_),
                              boost::asio::transfer_at_least(missing), ec);
      }
      if (input_.size() < size)
         return false;
      *out = input_.substr(0, size);
      input_.erase(0, size);
      return true;
   }

   boost::asio::io_context io_;
   boost::asio::ssl::context context_;
   // Built from io_ and context_, so it must be declared after them. Without TLS only its inner
   // socket is used, through tcp().
   boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
   bool tls_;
   std::string input_;
   std::thread watchdog_;
   std::mutex mutex_;
   std::condition_variable done_;
   // Guarded by mutex_.
   bool finished_ = false;
};

} // namespace kubernetes
} // namespace test
} // namespace tavrind

#endif
