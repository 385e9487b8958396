/*
 * MountSource.hpp
 *
 * A job's mounts: a path in the job, a read-only flag and the source of the
 * mounted file system. A source keeps its kind's type name and settings
 * object as they came; for the six kinds the framework knows it also holds the
 * settings read into the kind's record, so that a back end can switch on the
 * variant's index. A source of any other kind keeps only its name and
 * settings, for back ends with kinds of their own.
 *
 * Plain values without locks: copied into and out of a job, used by one
 * thread at a time (the job's lock guards the job's copies).
 */
#ifndef JOB_LAUNCHER_IMPLS_MOUNT_SOURCE_HPP
#define JOB_LAUNCHER_IMPLS_MOUNT_SOURCE_HPP

#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <boost/variant.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {

struct HostMountSource
{
   std::string path;

   static core::Error fromJson(const core::json::Object& object, HostMountSource* source);
   core::json::Object toJson() const;
};

struct NfsMountSource
{
   std::string host;
   std::string path;

   static core::Error fromJson(const core::json::Object& object, NfsMountSource* source);
   core::json::Object toJson() const;
};

struct CephFsMountSource
{
   std::vector<std::string> monitors;
   std::string path;
   std::string user;
   std::string secretFile;
   std::string secretRef;

   static core::Error fromJson(const core::json::Object& object, CephFsMountSource* source);
   core::json::Object toJson() const;
};

struct GlusterFsMountSource
{
   std::string endpoints;
   std::string path;

   static core::Error fromJson(const core::json::Object& object, GlusterFsMountSource* source);
   core::json::Object toJson() const;
};

struct AzureFileMountSource
{
   std::string secretName;
   std::string shareName;

   static core::Error fromJson(const core::json::Object& object, AzureFileMountSource* source);
   core::json::Object toJson() const;
};

// The alternatives' order is the index order back ends switch on; the last
// one is the passthrough kind, whose settings object is kept unchanged.
typedef boost::variant<HostMountSource, NfsMountSource, CephFsMountSource, GlusterFsMountSource,
                       AzureFileMountSource, core::json::Object>
   TypedMountSource;

struct MountSource
{
   // The type "Unknown", an empty settings object, no typed source.
   MountSource();

   // Copies both; for a known type name also reads the typed source, or
   // records why it could not in parseError. Never fails by itself.
   MountSource(const std::string& type, const core::json::Object& source);

   // The kind's type name and its settings object made from the record.
   explicit MountSource(const TypedMountSource& typedSource);

   // Reads "type" and "source"; the result is the typed source's parse error
   // when there is one.
   static core::Error fromJson(const core::json::Object& object, MountSource* source);

   // The stored settings object, never one made again from the typed source.
   core::json::Object toJson() const;

   std::string type;
   core::json::Object source;
   boost::optional<core::Error> parseError;
   boost::optional<TypedMountSource> typedSource;
};

struct Mount
{
   static core::Error fromJson(const core::json::Object& object, Mount* mount);
   core::json::Object toJson() const;

   std::string mountPath;
   bool readOnly = false;
   MountSource mountSource;
};

} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
