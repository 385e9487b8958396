/*
 * The file of refused submissions as the real program keeps it on an
 * operator's machine: another process holding the scratch path's lock
 * delays no answer and no stop, and the file gets the refusals once the
 * lock is free; a first start as root leaves its refusals to the later
 * starts, which run as the server user.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <test_support/FileOwner.hpp>
#include <test_support/UnprivilegedUser.hpp>
#include <test_support/http/Reply.hpp>

#include "HeldDirectoryLock.hpp"
#include "PluginProcessFixture.hpp"

namespace tavrind {
namespace test {
namespace {

using kubernetes::FakeKubernetesApi;
using kubernetes::Resource;

const char* const kRefusedFile = "/refused-submissions.json";

// The next submissions create a second copy of their Job and lose the
// creation's answer: the plugin answers with one copy and deletes the
// other, which it remembers by its uid as refused.
void scriptCopies(FakeKubernetesApi& cluster, int count)
{
   FakeKubernetesApi::CreationScript script;
   script.copies = 2;
   script.answer = [](const core::json::Object&) { return http::Reply().end(http::Ending::Reset); };
   cluster.scriptCreations(Resource::Jobs, script, count);
}

// The refused copies that the file holds (entries with a uid); 0 for no file.
size_t refusedCopiesIn(const std::string& path)
{
   std::ifstream in(path);
   const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   core::json::Object document;
   if (text.empty() || document.parse(text) || !document["refused"].isArray())
      return 0;
   size_t copies = 0;
   for (const core::json::Value& entry : document["refused"].getArray())
      copies += entry.isObject() && entry.getObject().hasMember("uid") ? 1 : 0;
   return copies;
}

// Until the file holds the number of copies; a minute at most, for a
// retry that waits up to seconds on a loaded machine.
bool waitForCopiesIn(const std::string& path, size_t count)
{
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
   while (refusedCopiesIn(path) != count)
   {
      if (std::chrono::steady_clock::now() > deadline)
         return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
   }
   return true;
}

TEST(PluginProcessRefusalFileTest, ALockHeldElsewhereDelaysNoAnswerAndTheFileFollowsOnceItIsFree)
{
   PluginProcess plugin;
   const std::string scratch = plugin.dir.file("scratch");
   ASSERT_EQ(0, ::mkdir(scratch.c_str(), 0755));
   plugin.startAndBootstrap();
   {
      HeldDirectoryLock held(scratch);
      scriptCopies(plugin.cluster, 3);
      // Every answer comes while the lock is held: none waits for it.
      for (uint64_t requestId = 2; requestId <= 4; ++requestId)
         EXPECT_FALSE(plugin.submit(requestId, kJob).isEmpty());
      EXPECT_EQ(3u, plugin.jobStates("*").getSize());
      EXPECT_EQ(0u, refusedCopiesIn(scratch + kRefusedFile));
   }
   EXPECT_TRUE(waitForCopiesIn(scratch + kRefusedFile, 3)) << plugin.stderrText();
   EXPECT_EQ(0u, plugin.stderrCount("could not be kept"));
   plugin.terminate();
}

TEST(PluginProcessRefusalFileTest, AStopWhileTheLockIsHeldElsewhereEndsAtOnceAndSaysWhatIsLost)
{
   for (const StopRequest& request : stopRequests())
   {
      SCOPED_TRACE(request.name);
      PluginProcess plugin;
      const std::string scratch = plugin.dir.file("scratch");
      ASSERT_EQ(0, ::mkdir(scratch.c_str(), 0755));
      plugin.startAndBootstrap();
      // Released only once the plugin has ended.
      HeldDirectoryLock held(scratch);
      scriptCopies(plugin.cluster, 1);
      EXPECT_FALSE(plugin.submit(2, kJob).isEmpty());
      request.stop(plugin);
      EXPECT_EQ(0, plugin.exitCode(std::chrono::seconds(10))) << plugin.stderrText();
      EXPECT_EQ(1u, plugin.stderrCount("The refused submissions could not be kept"))
         << plugin.stderrText();
      EXPECT_EQ(0u, refusedCopiesIn(scratch + kRefusedFile));
   }
}

TEST(PluginProcessRefusalFileTest, AFirstStartAsRootLeavesItsRefusalsToTheStartsAsTheServerUser)
{
   if (::geteuid() != 0)
      GTEST_SKIP() << "Only a start as root hands the scratch path over";
   const struct passwd* account = ::getpwuid(kUnprivilegedUserId);
   if (!account)
      GTEST_SKIP() << "No account has the id " << kUnprivilegedUserId;
   const std::string serverUser = account->pw_name;

   FakeKubernetesApi cluster;
   PluginProcess first(cluster);
   // The server user reaches the scratch path and the later start's files.
   ASSERT_EQ(0, ::chmod(first.dir.path().c_str(), 0755));
   const std::string scratch = first.dir.file("scratch");
   const std::string file = scratch + kRefusedFile;
   // The scratch path is missing: the plugin makes it and stays root.
   first.config["server-user"] = serverUser;
   first.config["enable-debug-logging"] = "1";
   first.startAndBootstrap();
   scriptCopies(cluster, 1);
   EXPECT_FALSE(first.submit(2, kJob).isEmpty());
   ASSERT_TRUE(waitForCopiesIn(file, 1)) << first.stderrText();
   EXPECT_EQ(0u, ownerOf(file));
   first.terminate();

   PluginProcess later(cluster);
   ASSERT_EQ(0, ::chmod(later.dir.path().c_str(), 0755));
   later.config["scratch-path"] = scratch;
   later.config["server-user"] = serverUser;
   later.config["enable-debug-logging"] = "1";
   // LeakSanitizer cannot stop the threads of a process that has changed
   // its user (it may not trace it) for its check at exit; the same code
   // runs under that check as root in the other tests.
   later.startAndBootstrap({"ASAN_OPTIONS=detect_leaks=0"});
   EXPECT_EQ(1u,
             later.stderrCount("Remembering 1 refused submissions and jobs from the earlier run"))
      << later.stderrText();
   scriptCopies(cluster, 1);
   EXPECT_FALSE(later.submit(2, kJob).isEmpty());
   EXPECT_TRUE(waitForCopiesIn(file, 2)) << later.stderrText();
   EXPECT_EQ(kUnprivilegedUserId, ownerOf(file));
   EXPECT_EQ(kUnprivilegedUserId, ownerOf(scratch));
   EXPECT_EQ(0u, later.stderrCount("are not in"));
   later.terminate();
   // The first start's debug log goes on with the later start's lines.
   const std::string debugLog = scratch + "/tavrind-kubernetes-launcher.log";
   EXPECT_EQ(kUnprivilegedUserId, ownerOf(debugLog));
   std::ifstream in(debugLog);
   const std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
   EXPECT_NE(std::string::npos, logged.find("Remembering 1 refused submissions")) << logged;
}

} // namespace
} // namespace test
} // namespace tavrind
