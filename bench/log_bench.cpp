// Cost of a DEBUG log call that no destination takes (the logger's gate is at
// INFO), next to an empty function call measured in the same run. Prints one
// table.

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <shared_core/ILogDestination.hpp>
#include <shared_core/Logger.hpp>

namespace {

using namespace tavrind::core;

// Takes INFO and above and throws the lines away.
class DiscardingDestination : public log::ILogDestination
{
public:
   DiscardingDestination() : ILogDestination(log::LogLevel::INFO) {}
   unsigned int getId() const override { return 100; }
   void refresh() override {}
   void writeLog(log::LogLevel, const std::string&) override {}
};

__attribute__((noinline)) void emptyCall(const std::string& message)
{
   asm volatile("" : : "g"(&message) : "memory");
}

struct Row
{
   const char* name;
   double nanoseconds;
};

template<typename Body>
Row measure(const char* name, long iterations, Body body)
{
   for (long i = 0; i < iterations / 10; ++i)
      body();
   const auto start = std::chrono::steady_clock::now();
   for (long i = 0; i < iterations; ++i)
      body();
   const auto end = std::chrono::steady_clock::now();
   return Row{name, std::chrono::duration<double, std::nano>(end - start).count() / iterations};
}

} // anonymous namespace

int main()
{
   log::setProgramId("log-bench");
   log::addLogDestination(std::make_shared<DiscardingDestination>());

   constexpr long kIterations = 50000000;
   const std::string message = "a debug message that nobody writes";
   const ErrorLocation here = ERROR_LOCATION;

   const Row rows[] = {
      measure("empty function call (peer)", kIterations, [&] { emptyCall(message); }),
      measure("logDebugMessage(message)", kIterations, [&] { log::logDebugMessage(message); }),
      measure("logDebugMessage(message, section)", kIterations,
              [&] { log::logDebugMessage(message, "section"); }),
      measure("logDebugMessage(message, location)", kIterations,
              [&] { log::logDebugMessage(message, here); }),
   };

   std::printf("%-40s %10s %14s\n", "call", "ns/call", "x empty call");
   for (const Row& row : rows)
      std::printf("%-40s %10.2f %14.1f\n", row.name, row.nanoseconds,
                  row.nanoseconds / rows[0].nanoseconds);
   return 0;
}
