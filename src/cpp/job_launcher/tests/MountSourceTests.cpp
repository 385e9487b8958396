/*
 * Checks that mount settings survive the trip from JSON to a typed record and back. The first test
 * parses a whole mount, compares what it writes with the input text, then builds a second source
 * from the typed record alone and compares that too. The second test calls the constructors
 * directly and looks at which of the typed record and the parse error each one sets. A source may
 * have neither, as an unrecognised type does.
 */
#include <job_launcher/impls/MountSource.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <test_support/ParsedJson.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace {

using core::json::Object;
using test::parseObject;

TEST(MountSourceTest, EachKindReadsIntoItsRecordAndWritesBack)
{
   struct Case
   {
      std::string type;
      std::string settings;
      int index; // -1: no typed source
      // Left empty where index is -1, because the loop moves on before it is compared.
      std::string writtenFromRecord;
   };
   // The second cephFs row gives its keys in a scrambled order: the stored settings keep that
   // order, while the record writes monitors, path, user, secretFile, secretRef. The "NFS" row
   // shows that type names match case-sensitively, so it gets no record although its settings
   // would suit "nfs".
   const std::vector<Case> cases = {
      {"host", R"({"path":"/srv"})", 0, R"({"path":"/srv"})"},
      {"nfs", R"({"host":"fs","path":"/export"})", 1, R"({"host":"fs","path":"/export"})"},
      {"cephFs", R"({"monitors":["m1","m2"]})", 2, R"({"monitors":["m1","m2"]})"},
      {"cephFs", R"({"secretRef":"r","user":"u","path":"/p","monitors":[],"secretFile":"f"})", 2,
       R"({"monitors":[],"path":"/p","user":"u","secretFile":"f","secretRef":"r"})"},
      {"glusterFs", R"({"endpoints":"ep","path":"vol"})", 3, R"({"endpoints":"ep","path":"vol"})"},
      {"azureFile", R"({"secretName":"s","shareName":"share"})", 4,
       R"({"secretName":"s","shareName":"share"})"},
      {"passthrough", R"({"anything":[1,{"x":null}]})", 5, R"({"anything":[1,{"x":null}]})"},
      {"kubernetesPersistentVolumeClaim", R"({"claimName":"c"})", -1, ""},
      {"NFS", R"({"host":"fs","path":"/export"})", -1, ""},
   };

   for (const Case& c : cases)
   {
      // The settings text is spliced in as it stands, so the same text can be expected back
      // character for character.
      const std::string mountJson = R"({"mountPath":"/data","mountSource":{"type":")" + c.type +
                                    R"(","source":)" + c.settings + "}}";
      Mount mount;
      ASSERT_FALSE(Mount::fromJson(parseObject(mountJson), &mount)) << mountJson;
      EXPECT_EQ("/data", mount.mountPath);
      EXPECT_FALSE(mount.readOnly);
      EXPECT_EQ(c.type, mount.mountSource.type);
      EXPECT_FALSE(mount.mountSource.parseError) << mountJson;
      // The stored settings are written back unchanged, whatever the record holds.
      EXPECT_EQ(R"({"mountPath":"/data","readOnly":false,"mountSource":{"type":")" + c.type +
                   R"(","source":)" + c.settings + "}}",
                mount.toJson().write());

      if (c.index < 0)
      {
         EXPECT_FALSE(mount.mountSource.typedSource) << c.type;
         continue;
      }
      ASSERT_TRUE(mount.mountSource.typedSource) << c.type;
      // The index is the position of the record's type within the variant, so reordering the
      // alternatives breaks these numbers.
      EXPECT_EQ(c.index, mount.mountSource.typedSource->which()) << c.type;

      // Made back from the record alone.
      MountSource fromRecord(*mount.mountSource.typedSource);
      EXPECT_EQ(c.type, fromRecord.type);
      EXPECT_EQ(c.writtenFromRecord, fromRecord.source.write()) << c.type;
      EXPECT_FALSE(fromRecord.parseError);
   }
}

TEST(MountSourceTest, ConstructorsRecordWhatTheyCouldNotRead)
{
   MountSource unknown;
   EXPECT_EQ("Unknown", unknown.type);
   EXPECT_TRUE(unknown.source.isEmpty());
   EXPECT_FALSE(unknown.typedSource || unknown.parseError);

   // An nfs source without its path leaves an error in place of a record, and the error
   // description quotes the settings that failed.
   MountSource broken("nfs", parseObject(R"({"host":"fs"})"));
   EXPECT_FALSE(broken.typedSource);
   ASSERT_TRUE(broken.parseError);
   EXPECT_EQ(1, broken.parseError->getCode());
   EXPECT_EQ(R"( on object nfsMount: {"host":"fs"})",
             broken.parseError->getProperty("description"));

   MountSource host(TypedMountSource(HostMountSource{"/srv"}));
   EXPECT_EQ("host", host.type);
   EXPECT_EQ(R"({"path":"/srv"})", host.source.write());
   EXPECT_EQ(R"({"type":"host","source":{"path":"/srv"}})", host.toJson().write());
}

} // namespace
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
