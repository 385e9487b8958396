/*
 * LogCapture.hpp
 *
 * A log destination for tests that keeps every line it accepts, and a scoped
 * registration of one with the process-wide logger. Any thread may log into
 * it; readers take a snapshot. Header-only: the test executable links the
 * library that holds the logger.
 */
#ifndef TEST_SUPPORT_LOG_CAPTURE_HPP
#define TEST_SUPPORT_LOG_CAPTURE_HPP

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <shared_core/ILogDestination.hpp>
#include <shared_core/Logger.hpp>

namespace tavrind {
namespace test {

class RecordingLogDestination : public core::log::ILogDestination
{
public:
   struct Entry
   {
      core::log::LogLevel level;
      std::string line;
   };

   RecordingLogDestination(unsigned int id, core::log::LogLevel level)
      : ILogDestination(level), id_(id)
   {}

   unsigned int getId() const override { return id_; }

   void refresh() override
   {
      std::lock_guard<std::mutex> lock(mutex_);
      ++refreshCount_;
   }

   void writeLog(core::log::LogLevel level, const std::string& line) override
   {
      std::lock_guard<std::mutex> lock(mutex_);
      ++callCount_;
      if (accepts(level))
         entries_.push_back(Entry{level, line});
   }

   // The lines accepted so far, in order.
   std::vector<Entry> entries() const
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return entries_;
   }

   // Only the text of the accepted lines.
   std::vector<std::string> lines() const
   {
      std::vector<std::string> result;
      for (const Entry& entry : entries())
         result.push_back(entry.line);
      return result;
   }

   // Every writeLog call, also those of levels this destination ignores.
   int callCount() const
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return callCount_;
   }

   int refreshCount() const
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return refreshCount_;
   }

   void clear()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      entries_.clear();
      callCount_ = 0;
   }

private:
   const unsigned int id_;
   mutable std::mutex mutex_;
   std::vector<Entry> entries_;
   int callCount_ = 0;
   int refreshCount_ = 0;
};

// Registers a recording destination as a default destination (or under a
// section) for its lifetime. Ids at 1000 and above are left to tests.
class ScopedLogCapture
{
public:
   explicit ScopedLogCapture(core::log::LogLevel level = core::log::LogLevel::DEBUG,
                             unsigned int id = 1000, const std::string& section = std::string())
      : destination_(std::make_shared<RecordingLogDestination>(id, level)), section_(section)
   {
      core::log::addLogDestination(destination_, section_);
   }

   ~ScopedLogCapture() { core::log::removeLogDestination(destination_->getId(), section_); }

   ScopedLogCapture(const ScopedLogCapture&) = delete;
   ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

   RecordingLogDestination& destination() const { return *destination_; }
   std::vector<std::string> lines() const { return destination_->lines(); }

   // True when a captured line holds the text.
   bool contains(const std::string& text) const
   {
      for (const std::string& line : lines())
         if (line.find(text) != std::string::npos)
            return true;
      return false;
   }

private:
   std::shared_ptr<RecordingLogDestination> destination_;
   std::string section_;
};

} // namespace test
} // namespace tavrind

#endif
