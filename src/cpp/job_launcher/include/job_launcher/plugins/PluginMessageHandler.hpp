/*
 * PluginMessageHandler.hpp
 *
 * Cuts the byte stream between the launcher and the plugin into messages and
 * frames outgoing ones. A frame is a 4-byte big-endian payload length followed
 * by the payload (the JSON text of one message).
 *
 * handleBytes keeps the state of the frame in progress and must be called by
 * one thread at a time (the communicator calls it under its own mutex, from
 * the one outstanding read). formatMessage and formatJsonMessage are static
 * and may be called from any thread. The handler owns its payload buffer,
 * allocated once at its full maximum size.
 */
#ifndef JOB_LAUNCHER_PLUGINS_PLUGIN_MESSAGE_HANDLER_HPP
#define JOB_LAUNCHER_PLUGINS_PLUGIN_MESSAGE_HANDLER_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>

#include <shared_core/Error.hpp>

namespace tavrind {
namespace core {
namespace json {
class Value;
} // namespace json
} // namespace core

namespace job_launcher {
namespace plugins {

class PluginMessageHandler : boost::noncopyable
{
public:
   // The largest payload accepted by default: 5 MiB.
   static constexpr uint32_t kDefaultMaxMessageSize = 0x500000;

   PluginMessageHandler();
   explicit PluginMessageHandler(uint32_t maxMessageSize);
   virtual ~PluginMessageHandler();

   // Takes the next block of the stream and appends every payload that it
   // completes to *messages, in stream order. A payload length above the
   // maximum gives a protocol error (EPROTO); payloads completed earlier in
   // the same block are then already appended. After an error the handler
   // refuses every further byte with the same error.
   core::Error handleBytes(const char* data, size_t size, std::vector<std::string>* messages);

   // The 4-byte big-endian length of the payload followed by the payload,
   // the payload's ill-formed UTF-8 repaired first (each bad sequence becomes
   // U+FFFD), so that every frame is valid UTF-8 JSON.
   static std::string formatMessage(const std::string& payload);

   // The same frame of the value's compact JSON text, which is written
   // straight behind the length and repaired there only where it is
   // ill-formed: a well-formed payload is never copied.
   static std::string formatJsonMessage(const core::json::Value& payload);

private:
   // Takes up to the missing header bytes; returns the count taken.
   size_t readHeaderBytes(const char* data, size_t size);

   // Called when the 4th header byte has arrived.
   core::Error completeHeader();

   const uint32_t maxMessageSize_;
   uint32_t payloadLength_;
   uint32_t bytesRead_;
   std::unique_ptr<char[]> buffer_;
};

} // namespace plugins
} // namespace job_launcher
} // namespace tavrind

#endif
