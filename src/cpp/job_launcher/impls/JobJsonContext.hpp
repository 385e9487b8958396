/*
 * JobJsonContext.hpp
 *
 * The error context that the readers of the job's records append: a failed
 * read names the record and shows the object it came from, level by level, so
 * that a fault deep inside a submitted job can be found in its text.
 */
#ifndef JOB_LAUNCHER_IMPLS_JOB_JSON_CONTEXT_HPP
#define JOB_LAUNCHER_IMPLS_JOB_JSON_CONTEXT_HPP

#include <string>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

#include <job_launcher/impls/JsonFieldTable.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {

// Success passes through; a failure gets " on object <name>: <object's JSON>"
// appended to its "description" property.
core::Error addErrorContext(const std::string& objectName, const core::json::Object& object,
                            const core::Error& error);

template<typename Record>
core::Error readRecord(const json_fields::FieldTable<Record>& table, const std::string& contextName,
                       const core::json::Object& object, Record* record)
{
   return addErrorContext(contextName, object, table.read(object, record));
}

} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
