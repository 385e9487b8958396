/*
 * Lets a test see made-up users and groups by running it again in a child process with
 * libnss_wrapper preloaded. runWithNssWrapper() is called at the start of a test and answers
 * differently on each side. In the child it returns true and the test goes on. In the parent it
 * writes the two files, starts the same executable filtered to the current test, waits, and
 * returns false so that the test stops there. A marker in the environment tells the two apart.
 */
#include <test_support/NssWrapper.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <vector>

#include <gtest/gtest.h>

#include <test_support/TempDir.hpp>

extern char** environ;

namespace tavrind {
namespace test {

namespace {

// Without this variable the child would take itself for the parent and start another child,
// without end.
const char* const kChildMarker = "TAVRIND_NSS_WRAPPER_CHILD";

std::string findLibrary()
{
   const char* const candidates[] = {"/usr/lib/x86_64-linux-gnu/libnss_wrapper.so",
                                     "/usr/lib/aarch64-linux-gnu/libnss_wrapper.so",
                                     "/usr/lib64/libnss_wrapper.so", "/usr/lib/libnss_wrapper.so"};
   for (const char* candidate : candidates)
   {
      if (::access(candidate, R_OK) == 0)
         return candidate;
   }
   return std::string();
}

void writeFile(const std::string& path, const std::string& text)
{
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out << text;
}

bool startsWith(const char* text, const char* prefix)
{
   return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Kept apart because GTEST_SKIP needs a void function. It only marks the test as skipped; the
// caller still has to return false.
void skipWithoutLibrary()
{
   GTEST_SKIP() << "libnss_wrapper is not installed";
}

// The current environment without the variables the child gets anew.
std::vector<std::string> childEnvironment(const std::string& library, const TempDir& dir)
{
   std::vector<std::string> env;
   // The sanitisers must accept a library preloaded ahead of their runtime,
   // and ThreadSanitizer must not watch the wrapper's own locking, which it
   // misreads (the lock is taken before its interceptors are active).
   std::string asanOptions = "verify_asan_link_order=0";
   std::string tsanOptions = "suppressions=" + dir.file("tsan-suppressions");
   for (char** pEntry = environ; *pEntry != nullptr; ++pEntry)
   {
      // The caller's options are kept and ours are put after them: ASAN_OPTIONS=detect_leaks=0
      // becomes detect_leaks=0:verify_asan_link_order=0.
      if (startsWith(*pEntry, "ASAN_OPTIONS="))
         asanOptions = std::string(*pEntry + std::strlen("ASAN_OPTIONS=")) + ":" + asanOptions;
      else if (startsWith(*pEntry, "TSAN_OPTIONS="))
         tsanOptions = std::string(*pEntry + std::strlen("TSAN_OPTIONS=")) + ":" + tsanOptions;
      // GTEST_ settings (sharding above all) could make the child run
      // nothing and pass; the child runs exactly the one test.
      else if (!startsWith(*pEntry, "LD_PRELOAD=") && !startsWith(*pEntry, "NSS_WRAPPER_") &&
               !startsWith(*pEntry, "GTEST_"))
         env.push_back(*pEntry);
   }
   env.push_back("ASAN_OPTIONS=" + asanOptions);
   env.push_back("TSAN_OPTIONS=" + tsanOptions);
   env.push_back("LD_PRELOAD=" + library);
   env.push_back("NSS_WRAPPER_PASSWD=" + dir.file("passwd"));
   env.push_back("NSS_WRAPPER_GROUP=" + dir.file("group"));
   env.push_back(std::string(kChildMarker) + "=1");
   return env;
}

} // anonymous namespace

bool runWithNssWrapper(const std::string& passwd, const std::string& group)
{
   if (::getenv(kChildMarker) != nullptr)
      return true;

   std::string library = findLibrary();
   if (library.empty())
   {
      skipWithoutLibrary();
      return false;
   }

   // The directory must outlive the wait below, as the child reads these files while it runs.
   TempDir dir;
   writeFile(dir.file("passwd"), passwd);
   writeFile(dir.file("group"), group);
   // The wrapper's destructor unlocks its lock from _dl_call_fini.
   writeFile(dir.file("tsan-suppressions"), "called_from_lib:libnss_wrapper.so\n"
                                            "mutex:libnss_wrapper.so\n"
                                            "mutex:_dl_call_fini\n");

   // This is null outside a running test, so the function must be called from within one.
   const ::testing::TestInfo* pInfo = ::testing::UnitTest::GetInstance()->current_test_info();
   std::string filter =
      std::string("--gtest_filter=") + pInfo->test_suite_name() + "." + pInfo->name();

   std::vector<std::string> env = childEnvironment(library, dir);
   // The pointers refer into env, which must not change before the exec.
   std::vector<char*> envp;
   for (std::string& entry : env)
      envp.push_back(&entry[0]);
   envp.push_back(nullptr);

   // After the fork this link still leads to the running test executable, whatever name or
   // directory it was started from.
   std::string program = "/proc/self/exe";
   std::vector<char*> argv = {&program[0], &filter[0], nullptr};

   // Puts the parent's text ahead of the child's in the shared output. Both streams are flushed
   // because each may hold text of its own.
   std::cout.flush();
   std::fflush(stdout);
   pid_t pid = ::fork();
   if (pid == 0)
   {
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
   }
   if (pid < 0)
   {
      ADD_FAILURE() << "fork failed: " << std::strerror(errno);
      return false;
   }

   int status = 0;
   while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
   {}
   // Any failure in the child, a signal, or a failed exec (127) counts as one failure here. The
   // details are in the child's own output.
   EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the test failed in the child that uses libnss_wrapper (status " << status << ")";
   // False even after success: the body has already run in the child and must not run here without
   // the wrapper.
   return false;
}

} // namespace test
} // namespace tavrind
