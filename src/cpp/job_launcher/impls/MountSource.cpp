/*
 * Reads and writes a job's mounts as JSON, with one field table for each kind of source. Reading
 * goes from the mount to its source object, whose type name selects the reader for the settings.
 * The source keeps the raw settings beside the typed form, and writes the raw ones back, so types
 * and keys unknown here survive a round trip. A settings error found in a constructor is stored,
 * and fromJson() then returns it.
 */
#include <job_launcher/impls/MountSource.hpp>

#include <job_launcher/impls/JsonFieldTable.hpp>

#include "JobJsonContext.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {

using core::json::Object;
using json_fields::field;
using json_fields::FieldTable;
using json_fields::Read;
using json_fields::Write;

namespace {

// Indexed like the alternatives of TypedMountSource.
const char* const kTypeNames[] = {"host", "nfs", "cephFs", "glusterFs", "azureFile", "passthrough"};

// A function's static is built on first use, so the table is ready even when called during the
// start-up of other static objects. The other tables work the same way.
const FieldTable<HostMountSource>& hostFields()
{
   static const FieldTable<HostMountSource> table = {
      field("path", &HostMountSource::path, Write::Always, Read::Required, 1),
   };
   return table;
}

const FieldTable<NfsMountSource>& nfsFields()
{
   static const FieldTable<NfsMountSource> table = {
      field("host", &NfsMountSource::host, Write::Always, Read::Required, 1),
      field("path", &NfsMountSource::path, Write::Always, Read::Required, 2),
   };
   return table;
}

// Only the monitors are required. The other fields may be absent, and are left out of the written
// JSON when empty.
const FieldTable<CephFsMountSource>& cephFsFields()
{
   static const FieldTable<CephFsMountSource> table = {
      field("monitors", &CephFsMountSource::monitors, Write::Always, Read::Required, 1),
      field("path", &CephFsMountSource::path, Write::WhenNotEmpty, Read::Optional, 2),
      field("user", &CephFsMountSource::user, Write::WhenNotEmpty, Read::Optional, 3),
      field("secretFile", &CephFsMountSource::secretFile, Write::WhenNotEmpty, Read::Optional, 4),
      field("secretRef", &CephFsMountSource::secretRef, Write::WhenNotEmpty, Read::Optional, 5),
   };
   return table;
}

const FieldTable<GlusterFsMountSource>& glusterFsFields()
{
   static const FieldTable<GlusterFsMountSource> table = {
      field("endpoints", &GlusterFsMountSource::endpoints, Write::Always, Read::Required, 1),
      field("path", &GlusterFsMountSource::path, Write::Always, Read::Required, 2),
   };
   return table;
}

const FieldTable<AzureFileMountSource>& azureFileFields()
{
   static const FieldTable<AzureFileMountSource> table = {
      field("secretName", &AzureFileMountSource::secretName, Write::Always, Read::Required, 1),
      field("shareName", &AzureFileMountSource::shareName, Write::Always, Read::Required, 2),
   };
   return table;
}

// The source is a nested record with its own reader, hence the custom entry. An absent readOnly is
// accepted in reading, yet the field is always written.
const FieldTable<Mount>& mountFields()
{
   static const FieldTable<Mount> table = {
      field("mountPath", &Mount::mountPath, Write::Always, Read::Required, 1),
      field("readOnly", &Mount::readOnly, Write::Always, Read::Optional, 3),
      json_fields::custom<Mount>(
         2,
         [](const Object& object, Mount* mount) {
            Object source;
            core::Error error = core::json::readObject(object, "mountSource", source);
            if (error)
               return error;
            return MountSource::fromJson(source, &mount->mountSource);
         },
         [](const Mount& mount, Object* object) {
            object->insert("mountSource", mount.mountSource.toJson());
         }),
   };
   return table;
}

// Gives the kinds' readers one common signature, so that they fit in a table. The typed source is
// assigned only after a successful read; a failure leaves it as it was.
template<typename Kind>
core::Error readKind(const Object& settings, boost::optional<TypedMountSource>* typedSource)
{
   Kind kind;
   core::Error error = Kind::fromJson(settings, &kind);
   if (!error)
      *typedSource = TypedMountSource(kind);
   return error;
}

// Any other type name is a kind the framework leaves to the back end.
core::Error readTypedSource(const std::string& type, const Object& settings,
                            boost::optional<TypedMountSource>* typedSource)
{
   typedef core::Error (*Reader)(const Object&, boost::optional<TypedMountSource>*);
   // Must keep the order of kTypeNames, since a name's index picks the reader: "nfs" is at index 1
   // and so is read as NfsMountSource. A new kind needs the same position in the names, the
   // readers and the variant.
   static const Reader kReaders[] = {
      &readKind<HostMountSource>,
      &readKind<NfsMountSource>,
      &readKind<CephFsMountSource>,
      &readKind<GlusterFsMountSource>,
      &readKind<AzureFileMountSource>,
      [](const Object& object, boost::optional<TypedMountSource>* typed) {
         *typed = TypedMountSource(object);
         // The explicit core::Error sets the lambda's return type, which must match Reader for the
         // conversion to a function pointer.
         return core::Error(core::Success());
      },
   };
   // Names are compared exactly, so "NFS" matches none of them.
   for (std::size_t i = 0; i < sizeof(kTypeNames) / sizeof(kTypeNames[0]); ++i)
   {
      if (type == kTypeNames[i])
         return kReaders[i](settings, typedSource);
   }
   // Success with no typed source is how a caller recognises a type that has no reader here.
   return core::Success();
}

// Gets the raw settings back from a typed source.
struct SettingsOf : boost::static_visitor<Object>
{
   template<typename Kind>
   Object operator()(const Kind& kind) const
   {
      return kind.toJson();
   }

   // Preferred over the template for the passthrough alternative, which is already a JSON object
   // and has no toJson().
   Object operator()(const Object& object) const { return object; }
};

} // anonymous namespace

// The name given to readRecord() is the one a failed read shows in its error text; each kind below
// passes its own.
core::Error HostMountSource::fromJson(const Object& object, HostMountSource* source)
{
   return readRecord(hostFields(), "hostMount", object, source);
}

Object HostMountSource::toJson() const
{
   return hostFields().write(*this);
}

core::Error NfsMountSource::fromJson(const Object& object, NfsMountSource* source)
{
   return readRecord(nfsFields(), "nfsMount", object, source);
}

Object NfsMountSource::toJson() const
{
   return nfsFields().write(*this);
}

core::Error CephFsMountSource::fromJson(const Object& object, CephFsMountSource* source)
{
   return readRecord(cephFsFields(), "cephFsMount", object, source);
}

Object CephFsMountSource::toJson() const
{
   return cephFsFields().write(*this);
}

core::Error GlusterFsMountSource::fromJson(const Object& object, GlusterFsMountSource* source)
{
   return readRecord(glusterFsFields(), "glusterFsMount", object, source);
}

Object GlusterFsMountSource::toJson() const
{
   return glusterFsFields().write(*this);
}

core::Error AzureFileMountSource::fromJson(const Object& object, AzureFileMountSource* source)
{
   return readRecord(azureFileFields(), "azureFileMount", object, source);
}

Object AzureFileMountSource::toJson() const
{
   return azureFileFields().write(*this);
}

// "Unknown" is not among kTypeNames, so a default source has no typed form.
MountSource::MountSource() : type("Unknown") {}

// A constructor cannot return the error, so it is kept in parseError. Type and raw settings are
// stored even then, while typedSource stays empty.
MountSource::MountSource(const std::string& typeName, const Object& settings)
   : type(typeName), source(settings)
{
   core::Error error = readTypedSource(type, settings, &typedSource);
   if (error)
      parseError = error;
}

// which() is the zero-based position of the held alternative: for an NfsMountSource it is 1, which
// gives "nfs". The raw settings are produced from the typed ones because toJson() writes only
// those.
MountSource::MountSource(const TypedMountSource& typed)
   : type(kTypeNames[typed.which()]), source(boost::apply_visitor(SettingsOf(), typed)),
     typedSource(typed)
{}

core::Error MountSource::fromJson(const Object& object, MountSource* mountSource)
{
   std::string type;
   Object settings;
   core::Error error = core::json::readObject(object, "type", type, "source", settings);
   // Here the context must be added. A settings error further down already carries that of its
   // kind, such as "hostMount".
   if (error)
      return addErrorContext("mountSource", object, error);

   *mountSource = MountSource(type, settings);
   // The target is assigned before this check, so after a settings error it holds the new type and
   // raw settings. A missing type or source leaves it unchanged.
   if (mountSource->parseError)
      return *mountSource->parseError;
   return core::Success();
}

Object MountSource::toJson() const
{
   Object object;
   object.insert("type", type);
   object.insert("source", source);
   return object;
}

// An error from the source inside passes through here too, and gets the "mount" context after its
// own.
core::Error Mount::fromJson(const Object& object, Mount* mount)
{
   return readRecord(mountFields(), "mount", object, mount);
}

Object Mount::toJson() const
{
   return mountFields().write(*this);
}

} // namespace impls
} // namespace job_launcher
} // namespace tavrind
