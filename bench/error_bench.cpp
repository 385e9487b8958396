// Cost of the error value on its success path (create, copy, move) and of a
// full error (message, three properties, a cause), next to a plain int and
// std::error_code measured in the same run. Prints one table.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <system_error>

#include <shared_core/Error.hpp>

namespace {

// Replaces the program's global operator new and delete so that heap allocations are counted, then
// times small operations in loops and prints nanoseconds and allocations per operation. The
// results go through keep, so that the optimizer cannot drop the work that made them. measure runs
// a warm-up, reads this counter and the clock on both sides of the timed loop and returns a Row;
// main collects the rows first and prints them at the end.
std::atomic<long> g_allocations{0};

} // anonymous namespace

void* operator new(std::size_t size)
{
   // Relaxed order is enough: the count guards no other data, and measure needs only the
   // difference of two readings.
   g_allocations.fetch_add(1, std::memory_order_relaxed);
   // malloc(0) may return null, which would look like exhausted memory here, so an empty request
   // asks for one byte.
   if (void* memory = std::malloc(size ? size : 1))
      return memory;
   throw std::bad_alloc();
}

void operator delete(void* memory) noexcept
{
   std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept
{
   std::free(memory);
}

namespace {

using namespace tavrind::core;

template<typename T>
inline void keep(T&& value)
{
   // Emits no instruction, but the compiler must assume that the value's address is used and
   // memory is read, so the value has to be built.
   asm volatile("" : : "g"(&value) : "memory");
}

__attribute__((noinline)) int plainInt()
{
   return 0;
}

__attribute__((noinline)) std::error_code standardCode()
{
   return std::error_code();
}

__attribute__((noinline)) Error success()
{
   return Success();
}

const ErrorLocation& location()
{
   // Built once, on the first call; main makes a full error before the first row, so no timed loop
   // includes this construction.
   static const ErrorLocation here = ERROR_LOCATION;
   return here;
}

__attribute__((noinline)) Error fullError()
{
   Error error("system", 2, "No such file or directory",
               Error("UnknownError", 1, "bad input", location()), location());
   error.addProperty("path", "/var/lib/tavrind-launcher/jobs");
   error.addProperty("target-path", "/var/lib/tavrind-launcher/old");
   error.addProperty("attempt", 3);
   return error;
}

__attribute__((noinline)) std::system_error standardException()
{
   return std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                            "/var/lib/tavrind-launcher/jobs");
}

struct Row
{
   const char* name;
   double nanoseconds;
   double allocations;
};

template<typename Body>
Row measure(const char* name, long iterations, Body body)
{
   // A tenth of the iterations runs untimed first: 5,000,000 for kFast, 200,000 for kSlow.
   for (long i = 0; i < iterations / 10; ++i)
      body();
   const long allocationsBefore = g_allocations.load();
   const auto start = std::chrono::steady_clock::now();
   for (long i = 0; i < iterations; ++i)
      body();
   const auto end = std::chrono::steady_clock::now();
   const long allocations = g_allocations.load() - allocationsBefore;
   // Averages over the timed loop: 10,000,000 allocations in 2,000,000 iterations give 5.00. Loop
   // and call overhead stay in the time, for the peers too.
   return Row{name, std::chrono::duration<double, std::nano>(end - start).count() / iterations,
              static_cast<double>(allocations) / iterations};
}

} // anonymous namespace

int main()
{
   constexpr long kFast = 50000000;
   constexpr long kSlow = 2000000;
   const Error full = fullError();
   const Error successValue;

   const Row rows[] = {
      measure("int: return 0 (peer)", kFast, [] { keep(plainInt()); }),
      measure("std::error_code: return success (peer)", kFast, [] { keep(standardCode()); }),
      measure("Error: return Success()", kFast, [] { keep(success()); }),
      measure("Error: copy a success", kFast,
              [&] {
                 Error copy(successValue);
                 keep(copy);
              }),
      measure("Error: move a success", kFast,
              [] {
                 // The row covers creating the source, moving it and destroying both objects, not
                 // the move alone.
                 Error source = success();
                 Error moved(std::move(source));
                 keep(moved);
              }),
      measure("Error: test a success (if (error))", kFast,
              [] {
                 Error error = success();
                 keep(error.isError());
              }),
      measure("std::system_error with message (peer)", kSlow, [] { keep(standardException()); }),
      measure("Error: message, 3 properties, cause", kSlow, [] { keep(fullError()); }),
      measure("Error: copy a full error (shared body)", kFast,
              [&] {
                 Error copy(full);
                 keep(copy);
              }),
      measure("Error: full text of a full error", kSlow, [&] { keep(full.asString()); }),
   };

   std::printf("%-42s %12s %12s\n", "operation", "ns/op", "allocs/op");
   for (const Row& row : rows)
      std::printf("%-42s %12.2f %12.2f\n", row.name, row.nanoseconds, row.allocations);
   return 0;
}
