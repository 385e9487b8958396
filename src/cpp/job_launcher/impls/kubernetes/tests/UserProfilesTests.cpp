/*
 * Writes profiles files, loads them into UserProfiles and compares what a user then gets, or the
 * error of a file that is refused. Lookups take an account, because its name and groups decide
 * which sections count; tests with named users therefore set up kPasswd and kGroups through the
 * NSS wrapper before they resolve one. Values are checked by load(), ahead of any lookup. JSON
 * override files are also read at each jobJsonOverrides() call, so they can change or fail after a
 * good load.
 */
#include "objects/UserProfiles.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/system/User.hpp>
#include <test_support/LogCapture.hpp>
#include <test_support/NssWrapper.hpp>
#include <test_support/TempDir.hpp>
#include <test_support/UnprivilegedUser.hpp>

#include "TestAccounts.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

// alice and carol are in staff (carol through her primary group), alice also
// in admins; bob is in neither.
const std::string kPasswd = "alice:x:2001:3100:Alice:/home/alice:/bin/sh\n"
                            "bob:x:2002:3100:Bob:/home/bob:/bin/sh\n"
                            "carol:x:2003:3001:Carol:/home/carol:/bin/sh\n";
// carol is missing from the member list of staff: only the group id 3001 in her passwd line puts
// her there, so a lookup by member lists alone would lose her.
const std::string kGroups = "staff:x:3001:alice\n"
                            "admins:x:3002:alice\n"
                            "users:x:3100:\n";

using test::accountNamed;

class UserProfilesTest : public ::testing::Test
{
protected:
   // Writes the profiles file and loads it into profiles_.
   core::Error load(const std::string& text)
   {
      // The temporary stream is closed at the end of this statement, so the text is on disk before
      // load() opens the file. Opening it also empties it, and a second load() in one test starts
      // from a clean file.
      std::ofstream(path()) << text;
      return profiles_.load(path());
   }

   // For texts that must be accepted. A failure is recorded with the text, but the test goes on,
   // so the lookups after it may fail as well.
   void expectLoaded(const std::string& text)
   {
      core::Error error = load(text);
      EXPECT_FALSE(error) << text << ": " << error.asString();
   }

   std::string path() const { return dir_.file("launcher.kubernetes.profiles.conf"); }

   test::TempDir dir_;
   UserProfiles profiles_;
};

// An operator told "no such file" would look for a missing file, not at the
// owner and mode of the one that is there.
TEST_F(UserProfilesTest, AnUnreadableFileIsRefusedAsUnreadable)
{
   // The other user must be able to pass through the directory; otherwise the refusal would come
   // from there and say nothing about the file's own mode.
   ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0755));
   std::ofstream(path()) << "[*]\nmax-cpus=2\n";
   // Only the owner may read it now. Root would still get in despite the mode, hence the load
   // under an unprivileged account.
   ASSERT_EQ(0, ::chmod(path().c_str(), 0600));
   test::runAsUnprivilegedUser([&] {
      UserProfiles profiles;
      core::Error error = profiles.load(path());
      // Inside the lambda a failed ASSERT leaves the lambda only, which is enough to skip the
      // checks that need an error.
      ASSERT_TRUE(error);
      EXPECT_EQ(EACCES, error.getCode());
      // The path travels as a property of the error, so a message can name the file that has to be
      // corrected.
      EXPECT_EQ(path(), error.getProperty("path"));
      EXPECT_NE(std::string::npos, error.asString().find("Permission denied")) << error.asString();
   });
}

// An empty path and a path to a file that does not exist both count as success, not as an error.
TEST_F(UserProfilesTest, WithoutAFileEveryUserGetsTheDefaults)
{
   for (const std::string& missing : {std::string(), dir_.file("none.conf")})
   {
      UserProfiles profiles;
      ASSERT_FALSE(profiles.load(missing));
      // A default account is enough here: with no sections loaded, neither its name nor its groups
      // can change an answer.
      core::system::User anyone;
      EXPECT_TRUE(profiles.containerImages(anyone).empty());
      EXPECT_EQ("", profiles.defaultContainerImage(anyone));
      EXPECT_TRUE(profiles.allowUnknownImages(anyone));
      EXPECT_TRUE(profiles.placementConstraints(anyone).empty());
      EXPECT_EQ(0.0, profiles.defaultCpu(anyone));
      EXPECT_EQ(0.0, profiles.defaultMemory(anyone));
      EXPECT_EQ(0.0, profiles.cpuLimit(anyone));
      EXPECT_EQ(0.0, profiles.memoryLimit(anyone));
      // The ratios default to 1 and not to 0, which is outside the range a file may give them.
      EXPECT_EQ(1.0, profiles.cpuRequestRatio(anyone));
      EXPECT_EQ(1.0, profiles.memoryRequestRatio(anyone));
      EXPECT_EQ(0, profiles.nvidiaGpuLimit(anyone));
      EXPECT_EQ(0, profiles.amdGpuLimit(anyone));
      EXPECT_EQ(0, profiles.defaultNvidiaGpu(anyone));
      EXPECT_EQ(0, profiles.defaultAmdGpu(anyone));
      EXPECT_TRUE(profiles.jobJsonOverrides(anyone).empty());
   }
}

// Precedence runs from [*] over the group sections to the user's own section, and file order
// counts only between sections of the same level. It is decided key by key: a section that does
// not mention a key leaves the value of a lower level in force.
TEST_F(UserProfilesTest, LevelsThenFileOrderDecide)
{
   TAVRIND_RUN_WITH_NSS_WRAPPER(kPasswd, kGroups);

   // The user's section stands first in the file and still wins; of the two
   // group sections, the later one wins for a member of both.
   expectLoaded("[alice]\nmax-cpus=2\n"
                "[*]\nmax-cpus=4\nmax-mem-mb=100\ndefault-amd-gpus=1\n"
                "[@staff]\nmax-cpus=8\nmax-mem-mb=200\n"
                "[@admins]\nmax-mem-mb=300\n"
                "[*extra]\nmax-nvidia-gpus=7\n");

   // alice meets 4 in [*], 8 in [@staff] and 2 in [alice], and gets 2. Her own section has no
   // memory limit, so the groups decide: 200 from staff, then 300 from admins, which stands later.
   EXPECT_EQ(2.0, profiles_.cpuLimit(accountNamed("alice")));
   EXPECT_EQ(300.0, profiles_.memoryLimit(accountNamed("alice")));
   // carol matches [*] and [@staff] only, so she gets 8 and 200; the 300 of admins must not reach
   // her.
   EXPECT_EQ(8.0, profiles_.cpuLimit(accountNamed("carol")));
   EXPECT_EQ(200.0, profiles_.memoryLimit(accountNamed("carol")));
   // bob's group has no section, which leaves him the 4 and 100 of [*].
   EXPECT_EQ(4.0, profiles_.cpuLimit(accountNamed("bob")));
   EXPECT_EQ(100.0, profiles_.memoryLimit(accountNamed("bob")));
   for (const std::string name : {"alice", "bob", "carol"})
   {
      // Only [*] sets this key, so even alice, who has a section of her own and two group
      // sections, inherits the 1.
      EXPECT_EQ(1, profiles_.defaultAmdGpu(accountNamed(name))) << name;
      // A section named "*" plus more is stored, but no user reads it.
      EXPECT_EQ(0, profiles_.nvidiaGpuLimit(accountNamed(name))) << name;
   }
}

TEST_F(UserProfilesTest, EveryKeyReadsWithItsType)
{
   TAVRIND_RUN_WITH_NSS_WRAPPER(kPasswd, kGroups);

   // Covers repeated list entries, a constraint with and without a value, and a number with a plus
   // sign. [bob] then overrides four of the keys, to show that lists and flags are replaced like
   // numbers.
   expectLoaded("[*]\ncontainer-images=b,a,b\ndefault-container-image=a\n"
                "allow-unknown-images=0\nplacement-constraints=zone:east,gpu,zone:east\n"
                "default-cpus=0.5\ndefault-mem-mb=512\nmax-cpus=4\nmax-mem-mb=4096\n"
                "cpu-request-ratio=0.25\nmemory-request-ratio=1\n"
                "default-nvidia-gpus=1\nmax-nvidia-gpus=2\ndefault-amd-gpus=0\nmax-amd-gpus=+3\n"
                "[bob]\ncontainer-images=a,,b, c\nallow-unknown-images=1\nmax-nvidia-gpus=-1\n"
                "max-amd-gpus=-1\n");

   const core::system::User alice = accountNamed("alice");
   // The list "b,a,b" becomes a set, so the second b disappears. bob's list below replaces this
   // one; the two are not merged.
   EXPECT_EQ((std::set<std::string>{"a", "b"}), profiles_.containerImages(alice));
   EXPECT_EQ("a", profiles_.defaultContainerImage(alice));
   EXPECT_FALSE(profiles_.allowUnknownImages(alice));
   // Three constraints are written and two remain, as zone:east comes twice. The set is ordered
   // with gpu before zone, so begin() and rbegin() reach both; gpu, written without a colon, has
   // an empty value.
   std::set<PlacementConstraint> constraints = profiles_.placementConstraints(alice);
   ASSERT_EQ(2u, constraints.size());
   EXPECT_EQ("gpu", constraints.begin()->name);
   EXPECT_EQ("", constraints.begin()->value);
   EXPECT_EQ("zone", constraints.rbegin()->name);
   EXPECT_EQ("east", constraints.rbegin()->value);
   EXPECT_EQ(0.5, profiles_.defaultCpu(alice));
   EXPECT_EQ(512.0, profiles_.defaultMemory(alice));
   EXPECT_EQ(4.0, profiles_.cpuLimit(alice));
   EXPECT_EQ(4096.0, profiles_.memoryLimit(alice));
   EXPECT_EQ(0.25, profiles_.cpuRequestRatio(alice));
   EXPECT_EQ(1.0, profiles_.memoryRequestRatio(alice));
   EXPECT_EQ(1, profiles_.defaultNvidiaGpu(alice));
   EXPECT_EQ(2, profiles_.nvidiaGpuLimit(alice));
   EXPECT_EQ(0, profiles_.defaultAmdGpu(alice));
   EXPECT_EQ(3, profiles_.amdGpuLimit(alice));

   // Parts are kept as written: an empty one and a leading space included.
   EXPECT_EQ((std::set<std::string>{"", " c", "a", "b"}),
             profiles_.containerImages(accountNamed("bob")));
   EXPECT_TRUE(profiles_.allowUnknownImages(accountNamed("bob")));
   // A negative maximum is handed out as written, not raised to 0, so callers have to expect it.
   EXPECT_EQ(-1, profiles_.nvidiaGpuLimit(accountNamed("bob")));
   EXPECT_EQ(-1, profiles_.amdGpuLimit(accountNamed("bob")));
}

// Each case puts one line into an otherwise valid file and compares the complete error text, so a
// change to the wording of a message has to be made here too.
TEST_F(UserProfilesTest, ValuesAreCheckedWhenTheFileIsLoaded)
{
   const std::string ratio = " is not a valid double in the range (0.0, 1.0]";
   const std::string gpu = "GPU values may only be whole/integer numbers";
   // Both ends belong to the range: 0 and 9223372036854 load, while -5 and 9223372036855 are
   // refused, for CPUs and megabytes alike.
   const std::string amount = " is not a number from 0 to 9223372036854";
   struct Case
   {
      std::string line;
      std::string description; // empty: the value loads
   };
   // The cases sit close to the borders. A ratio of 1 loads, but 0 and 1.0001 do not. For GPUs the
   // whole-number check speaks first: -1.5 is reported as not whole, and 99999999999, though
   // whole, gets the same message.
   const std::vector<Case> cases = {
      {"cpu-request-ratio=1", ""},
      {"memory-request-ratio=0.25", ""},
      {"cpu-request-ratio=0",
       "Param cpu-request-ratio is not valid: Specified request ratio 0" + ratio},
      {"cpu-request-ratio=-0.5", "Param cpu-request-ratio is not valid: Specified request ratio "
                                 "-0.5" +
                                    ratio},
      {"memory-request-ratio=1.0001", "Param memory-request-ratio is not valid: Specified request "
                                      "ratio 1.0001" +
                                         ratio},
      {"cpu-request-ratio=nan", "Param cpu-request-ratio is not valid: Specified request ratio "
                                "nan" +
                                   ratio},
      {"cpu-request-ratio=inf", "Param cpu-request-ratio is not valid: Specified request ratio "
                                "inf" +
                                   ratio},
      {"cpu-request-ratio=0.5e", "Param cpu-request-ratio is not valid: Specified request ratio "
                                 "0.5e" +
                                    ratio},
      {"max-nvidia-gpus=2", ""},
      // A negative maximum allows no GPU at all; a negative default would be
      // posted as the job's limit.
      {"max-nvidia-gpus=-1", ""},
      {"max-amd-gpus=-2", ""},
      {"default-amd-gpus=-1", "Param default-amd-gpus is not valid: GPU value -1 may not be "
                              "negative"},
      {"default-nvidia-gpus=-3", "Param default-nvidia-gpus is not valid: GPU value -3 may not be "
                                 "negative"},
      {"max-amd-gpus=-1.5", "Param max-amd-gpus is not valid: " + gpu},
      {"max-nvidia-gpus=1.5", "Param max-nvidia-gpus is not valid: " + gpu},
      {"max-amd-gpus=2e3", "Param max-amd-gpus is not valid: " + gpu},
      {"default-nvidia-gpus=", "Param default-nvidia-gpus is not valid: " + gpu},
      {"default-amd-gpus=99999999999", "Param default-amd-gpus is not valid: " + gpu},
      // Keys without a check of their own are checked for their type.
      {"allow-unknown-images=false", "Param allow-unknown-images is not valid: Value false is not "
                                     "a boolean (write 1 or 0)"},
      {"max-cpus=abc", "Param max-cpus is not valid: Value abc is not a number"},
      {"default-mem-mb=1 GB", "Param default-mem-mb is not valid: Value 1 GB is not a number"},
      // Amounts are real ones that a Kubernetes quantity holds.
      {"max-cpus=0", ""},
      {"max-mem-mb=9223372036854", ""},
      {"max-cpus=nan", "Param max-cpus is not valid: Value nan" + amount},
      {"default-cpus=-inf", "Param default-cpus is not valid: Value -inf" + amount},
      {"default-cpus=-5", "Param default-cpus is not valid: Value -5" + amount},
      {"max-cpus=9223372036855", "Param max-cpus is not valid: Value 9223372036855" + amount},
      {"max-mem-mb=inf", "Param max-mem-mb is not valid: Value inf" + amount},
      {"default-mem-mb=1e300", "Param default-mem-mb is not valid: Value 1e300" + amount},
      {"max-mem-mb=9223372036855", "Param max-mem-mb is not valid: Value 9223372036855" + amount},
      {"container-images=anything, at all", ""},
      {"no-such-key=1", "Unknown param no-such-key specified"},
   };
   for (const Case& c : cases)
   {
      // A new object for each case, so values from an earlier accepted file cannot hide a failure.
      UserProfiles profiles;
      // The line under test follows a valid max-cpus=1 in [*]. After a refusal that limit must
      // read 0 again, which shows that values parsed before the bad line are dropped too. No
      // account is needed, since the check does not depend on who is in staff.
      std::ofstream(path()) << "[*]\nmax-cpus=1\n[@staff]\n" << c.line << "\n";
      core::Error error = profiles.load(path());
      if (c.description.empty())
      {
         EXPECT_FALSE(error) << c.line << ": " << error.asString();
         continue;
      }
      // EPROTO marks a file that was read but has bad content, unlike the EACCES of one that could
      // not be opened.
      EXPECT_EQ(EPROTO, error.getCode()) << c.line;
      EXPECT_EQ(c.description + " in file " + path(), error.getProperty("description")) << c.line;
      // A refused file leaves only the defaults.
      EXPECT_EQ(0.0, profiles.cpuLimit(core::system::User())) << c.line;
   }
}

// The returned error explains the expected form of the whole list, while the log names the part
// that broke it. Both are checked, because neither alone tells an operator what to correct.
TEST_F(UserProfilesTest, RefusedListsLogTheParsersOwnError)
{
   // The capture has to exist before load(), which is when the parser logs.
   test::ScopedLogCapture log(core::log::LogLevel::ERROR);
   core::Error error = load("[*]\nplacement-constraints=gpu,zone:\n");
   // "gpu" without a colon is a valid constraint; "zone:" promises a value and gives none, and
   // that refuses the list.
   EXPECT_EQ("Param placement-constraints is not valid: Placement constraints must be in the form "
             "key1[:value1],key2[:value2],... where missing values represent a constraint with "
             "an open-ended value. in file " +
                path(),
             error.getProperty("description"));
   EXPECT_TRUE(log.contains("Constraint zone: missing value"));

   // This file is never created. The override line itself is well formed, so the refusal shows
   // that load() already opens the JSON files it names.
   const std::string missing = dir_.file("missing.json");
   error = load("[*]\njob-json-overrides=\"/spec\":\"" + missing + "\"\n");
   EXPECT_EQ("Param job-json-overrides is not valid: Job JSON overrides must be in the form "
             "\"{json path}\":\"{json value}\",\"{json path 2}\":\"{json value 2}\",... See docs "
             "for more info in file " +
                path(),
             error.getProperty("description"));
   EXPECT_TRUE(log.contains("Could not load JSON value file " + missing));
}

TEST_F(UserProfilesTest, OverrideFilesAreReadAgainForEveryJob)
{
   TAVRIND_RUN_WITH_NSS_WRAPPER(kPasswd, kGroups);

   const std::string first = dir_.file("first.json");
   const std::string second = dir_.file("second.json");
   std::ofstream(first) << R"({"zone":"east"})";
   // A bare number is a complete JSON value, so an override need not be an object.
   std::ofstream(second) << "3";
   // Both sections override /a. alice ends up with two pairs and not three, because the list of
   // [@staff] replaces that of [*] as a whole.
   expectLoaded("[*]\njob-json-overrides=\"/a\":\"" + first +
                "\"\n"
                "[@staff]\njob-json-overrides=\"/a\":\"" +
                first + "\",\"/b\":\"" + second + "\"\n");

   JobJsonOverrides staff = profiles_.jobJsonOverrides(accountNamed("alice"));
   ASSERT_EQ(2u, staff.size());
   // Pairs keep the order in which the file lists them, so /a is at index 0 and /b at index 1.
   EXPECT_EQ("/b", staff[1].first);
   EXPECT_EQ(1u, profiles_.jobJsonOverrides(accountNamed("bob")).size());

   // Only the JSON file changes; the profiles are not loaded again. The new "west" can therefore
   // come only from a fresh read during the lookup.
   std::ofstream(first, std::ios::trunc) << R"({"zone":"west"})";
   staff = profiles_.jobJsonOverrides(accountNamed("alice"));
   ASSERT_EQ(2u, staff.size());
   EXPECT_EQ(R"({"zone":"west"})", staff[0].second.write());

   // A file removed after loading costs the pairs from it on, with the error logged.
   test::ScopedLogCapture log(core::log::LogLevel::ERROR);
   // The second file belongs to the last pair, so /a is still delivered and just /b is lost.
   ASSERT_EQ(0, std::remove(second.c_str()));
   staff = profiles_.jobJsonOverrides(accountNamed("alice"));
   EXPECT_EQ(1u, staff.size());
   // jobJsonOverrides() returns the pairs alone and no error, so the log entry is what tells a
   // shortened list from a complete one.
   EXPECT_TRUE(log.contains("Could not load JSON value file " + second));
}

} // anonymous namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
