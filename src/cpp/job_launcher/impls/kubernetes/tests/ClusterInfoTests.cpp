#include "api/ClusterInfo.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <shared_core/system/User.hpp>

#include "objects/UserProfiles.hpp"

#include <test_support/NssWrapper.hpp>
#include <test_support/TempDir.hpp>

#include "TestAccounts.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

const std::string kClusterPasswd = "alice:x:2001:3100:Alice:/home/alice:/bin/sh\n"
                                   "bob:x:2002:3100:Bob:/home/bob:/bin/sh\n"
                                   "carol:x:2003:3100:Carol:/home/carol:/bin/sh\n";
const std::string kClusterGroups = "users:x:3100:\n";

using test::accountNamed;

std::string infoText(const UserProfiles& profiles, const core::system::User& account)
{
   return clusterInfoResponse(3, 9, profiles, account).toJson().write();
}

const char* const kHead =
   R"({"messageType":8,"requestId":3,"responseId":9,"supportsContainers":true,)"
   R"("config":[{"name":"secret","valueType":"string"}],)";

// Without limits a user gets the CPU and memory entries with nothing but
// their type, no GPU entry, no images and unknown images allowed; the
// empty queue list is left out like every other empty member.
TEST(ClusterInfoTest, AUserWithoutAProfileGetsTheBareEntries)
{
   UserProfiles profiles;
   ASSERT_FALSE(profiles.load(std::string()));

   EXPECT_EQ(std::string(kHead) + R"("resourceLimits":[{"type":"cpuCount"},{"type":"memory"}],)"
                                  R"("placementConstraints":[],"allowUnknownImages":true})",
             infoText(profiles, core::system::User()));
}

// Each user's own profile decides: amounts with six decimals, GPU counts
// included; a limit of 0 leaves its maximum out; GPU entries only where the
// profile allows some, their default written even when it is 0; images and
// constraints in set order.
TEST(ClusterInfoTest, EachUserGetsTheLimitsImagesAndPlacementOfTheirProfile)
{
   TAVRIND_RUN_WITH_NSS_WRAPPER(kClusterPasswd, kClusterGroups);
   test::TempDir dir;
   const std::string path = dir.file("launcher.kubernetes.profiles.conf");
   std::ofstream(path) << "[*]\n"
                          "container-images=r/b:1,r/a:2\n"
                          "default-container-image=r/a:2\n"
                          "allow-unknown-images=0\n"
                          "placement-constraints=zone:east,gpu\n"
                          "max-cpus=4\ndefault-cpus=0.5\nmax-mem-mb=4096\ndefault-mem-mb=512\n"
                          "[alice]\nmax-nvidia-gpus=2\nmax-amd-gpus=1\ndefault-amd-gpus=1\n"
                          "[carol]\nmax-cpus=0\ndefault-mem-mb=0\ncontainer-images=\n"
                          "default-container-image=\nplacement-constraints=\n";
   UserProfiles profiles;
   ASSERT_FALSE(profiles.load(path));

   const std::string cpuAndMemory =
      R"({"type":"cpuCount","defaultValue":"0.500000","maxValue":"4.000000"},)"
      R"({"type":"memory","defaultValue":"512.000000","maxValue":"4096.000000"})";
   const std::string placementAndImages =
      R"("placementConstraints":[{"name":"gpu"},{"name":"zone","value":"east"}],)"
      R"("images":["r/a:2","r/b:1"],"defaultImage":"r/a:2",)";
   EXPECT_EQ(std::string(kHead) + R"("resourceLimits":[)" + cpuAndMemory + "]," +
                placementAndImages + R"("allowUnknownImages":false})",
             infoText(profiles, accountNamed("bob")));
   EXPECT_EQ(std::string(kHead) + R"("resourceLimits":[)" + cpuAndMemory +
                R"(,{"type":"NVIDIA GPUs","defaultValue":"0.000000","maxValue":"2.000000"},)"
                R"({"type":"AMD GPUs","defaultValue":"1.000000","maxValue":"1.000000"}],)" +
                placementAndImages + R"("allowUnknownImages":false})",
             infoText(profiles, accountNamed("alice")));
   EXPECT_EQ(std::string(kHead) +
                R"("resourceLimits":[{"type":"cpuCount","defaultValue":"0.500000"},)"
                R"({"type":"memory","maxValue":"4096.000000"}],)"
                R"("placementConstraints":[],"allowUnknownImages":false})",
             infoText(profiles, accountNamed("carol")));
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
