/*
 * PluginMessage.hpp
 *
 * The root of every message on the launcher channel: the JSON body, the
 * message type that the body claims, the request id and a valid flag.
 * Reading constructors never throw on bad input; they clear the valid flag,
 * and the receiver tests isValid.
 *
 * A message is built and first validated on one thread (isValid settles the
 * type check once, without a lock); after that any number of threads may read
 * it.
 */
#ifndef JOB_LAUNCHER_PLUGINS_PLUGIN_MESSAGE_HPP
#define JOB_LAUNCHER_PLUGINS_PLUGIN_MESSAGE_HPP

#include <cstdint>

#include <shared_core/json/Json.hpp>

namespace tavrind {
namespace job_launcher {
namespace plugins {

class PluginMessage
{
public:
   virtual ~PluginMessage();

   // The fixed type of the concrete class.
   virtual int messageType() const = 0;

   // The type check (settled at the first call) and the valid flag.
   virtual bool isValid() const;

   // Whether the class's type equals the type the body claims; a mismatch
   // is logged.
   bool isCorrectType() const;

   const core::json::Object& toJson() const { return body_; }
   uint64_t getRequestId() const { return requestId_; }

protected:
   // For reading constructors: message type 0 and request id 0 until read.
   PluginMessage();
   PluginMessage(int messageType, uint64_t requestId);

   // For reading constructors that are handed the received object: the body
   // is a handle on the object's own document, not a copy of it.
   explicit PluginMessage(const core::json::Object& received);

   enum TypeCheck
   {
      TYPE_WRONG = 0,
      TYPE_CORRECT = 1,
      TYPE_UNCHECKED = 2
   };

   core::json::Object body_;
   int messageType_;
   mutable int typeCheck_;
   bool valid_;
   uint64_t requestId_;
};

} // namespace plugins
} // namespace job_launcher
} // namespace tavrind

#endif
