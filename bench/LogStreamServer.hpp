/*
 * LogStreamServer.hpp
 *
 * A front server for the benchmarks that follow a pod log: every request
 * whose path ends in "/log" gets a chunked stream of the same text chunk
 * `repeats` times, then the last chunk; every other request is passed on to
 * a plain HTTP backend on 127.0.0.1 (the replay of a fake API server), whose
 * whole answer, read to the end of its connection, goes back. Plain or TLS
 * towards the clients. One thread accepts and each connection has a thread
 * of its own, so that a streamed log holds up no list or watch; the
 * destructor wakes the accept and joins them all (the clients must have
 * gone by then).
 */
#ifndef BENCH_LOG_STREAM_SERVER_HPP
#define BENCH_LOG_STREAM_SERVER_HPP

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

class LogStreamServer
{
public:
   using tcp = boost::asio::ip::tcp;

   // `textChunk` is one chunk's data (whole UTF-8 lines); without a
   // certificate file the server speaks plain HTTP.
   LogStreamServer(const std::string& textChunk, std::size_t repeats, unsigned short backendPort,
                   const std::string& certificateFile = "", const std::string& keyFile = "")
      : repeats_(repeats), backendPort_(backendPort),
        acceptor_(ioContext_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0))
   {
      char size[32];
      std::snprintf(size, sizeof(size), "%zx\r\n", textChunk.size());
      chunk_ = size + textChunk + "\r\n";
      if (!certificateFile.empty())
      {
         tls_ = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
         tls_->use_certificate_chain_file(certificateFile);
         tls_->use_private_key_file(keyFile, boost::asio::ssl::context::pem);
      }
      acceptThread_ = std::thread([this] { accept(); });
   }

   ~LogStreamServer()
   {
      stopping_ = true;
      boost::system::error_code ignored;
      tcp::socket waker(ioContext_);
      waker.connect(acceptor_.local_endpoint(), ignored);
      acceptThread_.join();
      std::lock_guard<std::mutex> lock(mutex_);
      for (std::thread& connection : connections_)
         connection.join();
   }

   LogStreamServer(const LogStreamServer&) = delete;
   LogStreamServer& operator=(const LogStreamServer&) = delete;

   std::string url() const
   {
      return std::string(tls_ ? "https" : "http") +
             "://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
   }

   // The log's bytes as a client gets them, without the chunk framing.
   std::size_t logBytes() const { return repeats_ * (chunk_.size() - chunkFramingBytes()); }

private:
   std::size_t chunkFramingBytes() const { return chunk_.find("\r\n") + 4; }

   void accept()
   {
      while (!stopping_)
      {
         auto socket = std::make_shared<tcp::socket>(ioContext_);
         boost::system::error_code error;
         acceptor_.accept(*socket, error);
         if (stopping_ || error)
            break;
         std::lock_guard<std::mutex> lock(mutex_);
         connections_.emplace_back([this, socket] { serve(*socket); });
      }
   }

   void serve(tcp::socket& socket)
   {
      try
      {
         socket.set_option(tcp::no_delay(true));
         if (tls_)
         {
            boost::asio::ssl::stream<tcp::socket&> tls(socket, *tls_);
            tls.handshake(boost::asio::ssl::stream_base::server);
            answer(tls);
            boost::system::error_code ignored;
            tls.shutdown(ignored);
         }
         else
         {
            answer(socket);
            boost::system::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_send, ignored);
         }
      }
      catch (const std::exception&)
      {
         // A client that went away early (a watch the plugin dropped).
      }
   }

   template<typename Stream>
   void answer(Stream& connection)
   {
      boost::asio::streambuf request;
      const std::size_t headSize = boost::asio::read_until(connection, request, "\r\n\r\n");
      const std::string head(static_cast<const char*>(request.data().data()), headSize);
      const std::string target = head.substr(0, head.find("\r\n"));
      if (target.find("/log") != std::string::npos)
      {
         const std::string start = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                   "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
         boost::asio::write(connection, boost::asio::buffer(start));
         for (std::size_t i = 0; i < repeats_; ++i)
            boost::asio::write(connection, boost::asio::buffer(chunk_));
         boost::asio::write(connection, boost::asio::buffer(std::string("0\r\n\r\n")));
         return;
      }
      // A request with a body (none is expected) is passed on whole.
      std::string forwarded = head;
      const std::size_t length = head.find("Content-Length: ");
      if (length != std::string::npos)
      {
         const std::size_t bodySize = std::stoul(head.substr(length + 16));
         request.consume(headSize);
         if (request.size() < bodySize)
            boost::asio::read(connection, request,
                              boost::asio::transfer_exactly(bodySize - request.size()));
         forwarded.append(static_cast<const char*>(request.data().data()), bodySize);
      }
      boost::asio::io_context backendContext;
      tcp::socket backend(backendContext);
      backend.connect({boost::asio::ip::make_address("127.0.0.1"), backendPort_});
      boost::asio::write(backend, boost::asio::buffer(forwarded));
      std::string reply;
      boost::system::error_code end;
      boost::asio::read(backend, boost::asio::dynamic_buffer(reply), end);
      boost::asio::write(connection, boost::asio::buffer(reply));
   }

   const std::size_t repeats_;
   const unsigned short backendPort_;
   std::string chunk_;
   std::unique_ptr<boost::asio::ssl::context> tls_;
   boost::asio::io_context ioContext_;
   tcp::acceptor acceptor_;
   std::atomic<bool> stopping_{false};
   std::mutex mutex_;
   std::vector<std::thread> connections_;
   std::thread acceptThread_;
};

#endif
