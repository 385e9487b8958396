/*
 * Runs a callable with descriptor 2 pointed at a temporary file and returns what was written
 * there. Working on the descriptor catches C stdio, iostreams and direct writes alike. The
 * redirect ends, with its flushes, before the file is read back.
 */
#include <test_support/StderrCapture.hpp>

#include <cstdio>
#include <iostream>
#include <stdexcept>

#include <unistd.h>

namespace tavrind {
namespace test {

namespace {

void flushStderr()
{
   std::cerr.flush();
   std::fflush(stderr);
}

// Puts the original descriptor back however the call ends.
class Redirect
{
public:
   explicit Redirect(std::FILE* target)
   {
      // Text buffered earlier belongs to the old target and must leave before the switch.
      flushStderr();
      saved_ = ::dup(STDERR_FILENO);
      if (saved_ < 0 || ::dup2(::fileno(target), STDERR_FILENO) < 0)
         throw std::runtime_error("cannot redirect standard error");
   }

   ~Redirect()
   {
      flushStderr();
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
   }

private:
   int saved_ = -1;
};

} // anonymous namespace

std::string captureStderr(const std::function<void()>& call)
{
   std::FILE* file = std::tmpfile();
   if (file == nullptr)
      throw std::runtime_error("cannot create a file for standard error");

   try
   {
      Redirect redirect(file);
      call();
   }
   catch (...)
   {
      std::fclose(file);
      throw;
   }

   std::string text;
   // Both descriptors share one file offset, which the captured output has moved to its end.
   std::rewind(file);
   char buffer[4096];
   std::size_t count;
   while ((count = std::fread(buffer, 1, sizeof(buffer), file)) > 0)
      text.append(buffer, count);
   std::fclose(file);
   return text;
}

} // namespace test
} // namespace tavrind
