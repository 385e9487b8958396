/*
 * Holds what all messages share: type, request id, body and a validity made of a flag and a type
 * check that runs on first use.
 */
#include <job_launcher/plugins/PluginMessage.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>

namespace tavrind {
namespace job_launcher {
namespace plugins {

PluginMessage::PluginMessage() : PluginMessage(0, 0) {}

PluginMessage::PluginMessage(int messageType, uint64_t requestId)
   : messageType_(messageType), typeCheck_(TYPE_UNCHECKED), valid_(true), requestId_(requestId)
{}

// The type and id are placeholders until read from the object; isValid must wait for that, since
// its first type check is kept.
PluginMessage::PluginMessage(const core::json::Object& received)
   : body_(received.getObject()), messageType_(0), typeCheck_(TYPE_UNCHECKED), valid_(true),
     requestId_(0)
{}

PluginMessage::~PluginMessage() = default;

bool PluginMessage::isValid() const
{
   // Deferred because messageType() is virtual and would not reach the subclass from this base's
   // constructor. Caching also logs a mismatch only once.
   if (typeCheck_ == TYPE_UNCHECKED)
      typeCheck_ = isCorrectType() ? TYPE_CORRECT : TYPE_WRONG;
   return typeCheck_ == TYPE_CORRECT && valid_;
}

bool PluginMessage::isCorrectType() const
{
   if (messageType() == messageType_)
      return true;

   core::log::logErrorMessage(
      "Attempted to construct message of type " +
         core::safe_convert::numberToString(messageType(), true) +
         " from message type: " + core::safe_convert::numberToString(messageType_, true),
      ERROR_LOCATION);
   return false;
}

} // namespace plugins
} // namespace job_launcher
} // namespace tavrind
