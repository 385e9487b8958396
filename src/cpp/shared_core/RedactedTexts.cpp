#include <shared_core/RedactedTexts.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

namespace tavrind {
namespace core {
namespace log {

namespace {

struct Secrets
{
   std::mutex mutex;
   std::vector<std::string> texts;
   std::atomic<std::size_t> count{0};
};

// Never destroyed, so that lines logged while static objects are destroyed
// at exit are still redacted.
Secrets& secrets()
{
   static Secrets* instance = new Secrets();
   return *instance;
}

} // anonymous namespace

void addRedactedText(const std::string& secret)
{
   if (secret.empty())
      return;
   Secrets& all = secrets();
   std::lock_guard<std::mutex> lock(all.mutex);
   if (std::find(all.texts.begin(), all.texts.end(), secret) != all.texts.end())
      return;
   all.texts.push_back(secret);
   all.count.store(all.texts.size(), std::memory_order_release);
}

std::string redactSecrets(const std::string& text)
{
   Secrets& all = secrets();
   if (all.count.load(std::memory_order_acquire) == 0)
      return text;
   std::lock_guard<std::mutex> lock(all.mutex);
   std::string result = text;
   for (const std::string& secret : all.texts)
   {
      for (std::size_t at = result.find(secret); at != std::string::npos;
           at = result.find(secret, at + std::strlen(kRedactedMarker)))
         result.replace(at, secret.size(), kRedactedMarker);
   }
   return result;
}

std::size_t loggableLength(const std::string& text)
{
   Secrets& all = secrets();
   if (all.count.load(std::memory_order_acquire) == 0)
      return text.size();
   std::lock_guard<std::mutex> lock(all.mutex);

   // Held back: the longest end of the text that is the start of a secret,
   // which the next piece could complete; text that can begin no secret is
   // logged at once. A secret that begins before that end lies wholly in
   // the text: the end moves behind it, so it is logged whole (and so
   // redacted). Each move passes a whole secret, so this ends.
   std::size_t held = 0;
   for (const std::string& secret : all.texts)
   {
      for (std::size_t length = std::min(secret.size() - 1, text.size()); length > held; --length)
      {
         if (text.compare(text.size() - length, length, secret, 0, length) == 0)
         {
            held = length;
            break;
         }
      }
   }
   std::size_t end = text.size() - held;
   for (bool moved = true; moved;)
   {
      moved = false;
      for (const std::string& secret : all.texts)
      {
         const std::size_t from = end >= secret.size() ? end - secret.size() + 1 : 0;
         const std::size_t at = text.find(secret, from);
         if (at != std::string::npos && at < end && at + secret.size() > end)
         {
            end = at + secret.size();
            moved = true;
         }
      }
   }
   return end;
}

} // namespace log
} // namespace core
} // namespace tavrind
