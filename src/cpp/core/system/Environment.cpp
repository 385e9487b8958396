#include <core/system/Environment.hpp>

#include <cerrno>
#include <cstdlib>

#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tavrind {
namespace core {
namespace system {

namespace {

// Splits NAME=VALUE at the first "="; false when there is none.
bool parseEnvVar(const std::string& text, Option* pEntry)
{
   std::string::size_type pos = text.find('=');
   if (pos == std::string::npos)
      return false;
   pEntry->first = text.substr(0, pos);
   pEntry->second = text.substr(pos + 1);
   return true;
}

} // anonymous namespace

// The C library's environment is the process's one table: these wrappers are
// what the rest of the code calls, so the check belongs at their callers.
std::string getenv(const std::string& name)
{
   const char* value = ::getenv(name.c_str()); // NOLINT(concurrency-mt-unsafe)
   return value ? std::string(value) : std::string();
}

void setenv(const std::string& name, const std::string& value)
{
   ::setenv(name.c_str(), value.c_str(), 1); // NOLINT(concurrency-mt-unsafe)
}

void unsetenv(const std::string& name)
{
   ::unsetenv(name.c_str()); // NOLINT(concurrency-mt-unsafe)
}

void environment(Options* pEnvironment)
{
   for (char** entry = environ; entry && *entry; ++entry)
   {
      Option option;
      if (parseEnvVar(*entry, &option))
         pEnvironment->push_back(option);
   }
}

void environmentWithOverrides(const Options& overrides, Options* pEnvironment)
{
   environment(pEnvironment);
   for (const Option& entry : overrides)
      setenv(pEnvironment, entry.first, entry.second);
}

void addToSystemPath(const std::string& path, bool prepend)
{
   std::string value = getenv("PATH");
   addToPath(&value, path, prepend);
   setenv("PATH", value);
}

namespace detail {

void sigchldHandler(int)
{
   int savedErrno = errno;
   int status = 0;
   while (::waitpid(-1, &status, WNOHANG) > 0)
   {}
   errno = savedErrno;
}

void closeWithRetry(int fd)
{
   while (::close(fd) == -1 && errno == EINTR)
   {}
}

} // namespace detail

} // namespace system
} // namespace core
} // namespace tavrind
