#include <job_launcher/plugins/PluginMessageHandler.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <shared_core/json/Json.hpp>

#include <core/UntrustedText.hpp>

namespace tavrind {
namespace job_launcher {
namespace plugins {

namespace {

constexpr uint32_t kHeaderSize = 4;

} // anonymous namespace

PluginMessageHandler::PluginMessageHandler() : PluginMessageHandler(kDefaultMaxMessageSize) {}

PluginMessageHandler::PluginMessageHandler(uint32_t maxMessageSize)
   : maxMessageSize_(maxMessageSize), payloadLength_(0), bytesRead_(0),
     buffer_(new char[std::max<uint32_t>(maxMessageSize, 1)])
{}

PluginMessageHandler::~PluginMessageHandler() = default;

size_t PluginMessageHandler::readHeaderBytes(const char* data, size_t size)
{
   // The length is assembled byte by byte, most significant byte first, so
   // any split of the header over blocks gives the same value.
   size_t count = std::min<size_t>(size, kHeaderSize - bytesRead_);
   for (size_t i = 0; i < count; ++i)
      payloadLength_ = (payloadLength_ << 8) | static_cast<unsigned char>(data[i]);
   return count;
}

core::Error PluginMessageHandler::completeHeader()
{
   if (payloadLength_ <= maxMessageSize_)
      return core::Success();

   return core::systemError(EPROTO,
                            "Received message with size " + std::to_string(payloadLength_) +
                               " which is greater than maximum allowed message size " +
                               std::to_string(maxMessageSize_),
                            ERROR_LOCATION);
}

core::Error PluginMessageHandler::handleBytes(const char* data, size_t size,
                                              std::vector<std::string>* messages)
{
   // A refused header stays counted; it is refused again rather than letting
   // its payload run past the buffer.
   if (bytesRead_ >= kHeaderSize)
   {
      core::Error error = completeHeader();
      if (error)
         return error;
   }

   size_t position = 0;
   for (;;)
   {
      if (bytesRead_ < kHeaderSize)
      {
         size_t taken = readHeaderBytes(data + position, size - position);
         position += taken;
         bytesRead_ += static_cast<uint32_t>(taken);
         if (bytesRead_ < kHeaderSize)
            return core::Success();

         core::Error error = completeHeader();
         if (error)
            return error;
      }

      size_t frameSize = static_cast<size_t>(payloadLength_) + kHeaderSize;
      size_t missing = frameSize - bytesRead_;
      size_t count = std::min(size - position, missing);
      if (count > 0)
         std::memcpy(buffer_.get() + (bytesRead_ - kHeaderSize), data + position, count);
      bytesRead_ += static_cast<uint32_t>(count);
      position += count;

      if (bytesRead_ < frameSize)
         return core::Success();

      messages->emplace_back(buffer_.get(), payloadLength_);
      bytesRead_ = 0;
      payloadLength_ = 0;

      if (position == size)
         return core::Success();
   }
}

namespace {

// Fills in the length of a frame whose payload follows room for it, once
// any ill-formed UTF-8 of the payload is repaired. The launcher reads every
// frame as UTF-8 JSON, and texts from the cluster (status messages, job
// output) may hold any bytes: each ill-formed sequence is replaced here,
// where every message passes. JSON's own syntax is ASCII, so only the
// insides of strings can change.
std::string completeFrame(std::string frame)
{
   if (core::string_utils::findIllFormedUtf8(frame, kHeaderSize) != std::string::npos)
   {
      std::string repaired(kHeaderSize, '\0');
      repaired.reserve(frame.size());
      core::string_utils::appendRepairedUtf8(frame.substr(kHeaderSize), &repaired);
      frame.swap(repaired);
   }
   // The program never produces a payload of 4 GiB or more; only the low 32
   // bits of such a size would be written.
   const uint32_t length = static_cast<uint32_t>(frame.size() - kHeaderSize);
   frame[0] = static_cast<char>((length >> 24) & 0xff);
   frame[1] = static_cast<char>((length >> 16) & 0xff);
   frame[2] = static_cast<char>((length >> 8) & 0xff);
   frame[3] = static_cast<char>(length & 0xff);
   return frame;
}

} // anonymous namespace

std::string PluginMessageHandler::formatMessage(const std::string& text)
{
   std::string frame;
   frame.reserve(kHeaderSize + text.size());
   frame.assign(kHeaderSize, '\0');
   frame.append(text);
   return completeFrame(std::move(frame));
}

std::string PluginMessageHandler::formatJsonMessage(const core::json::Value& payload)
{
   std::string frame(kHeaderSize, '\0');
   payload.write(&frame);
   return completeFrame(std::move(frame));
}

} // namespace plugins
} // namespace job_launcher
} // namespace tavrind
