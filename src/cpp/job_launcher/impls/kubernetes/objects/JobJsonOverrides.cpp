/*
 * Turns a text of "JSON path":"file path" pairs, separated by commas, into a list of JSON paths
 * and values, and then sets those values in a job's JSON object. Parsing walks the text once from
 * left to right and loads each pair's file as it meets it, so applying the list reads no files.
 * The two halves treat failure differently: parsing stops at the first error and returns it, while
 * applying logs an override that fails and goes on with the next.
 */
#include "objects/JobJsonOverrides.hpp"

#include <cerrno>

#include <boost/system/error_code.hpp>

#include <core/FileSerializer.hpp>
#include <core/StringUtils.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/Logger.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

namespace {

// The code is an errno value, and "pos" is a 0-based offset into the overrides text, not into a
// value file.
core::Error formatError(int code, const std::string& message, std::string::size_type position,
                        const core::ErrorLocation& location)
{
   core::Error error(boost::system::error_code(code, boost::system::generic_category()), message,
                     location);
   error.addProperty("pos", static_cast<int>(position));
   return error;
}

core::Error readValueFile(const std::string& path, std::string::size_type position,
                          core::json::Value* pValue)
{
   core::FilePath file(path);
   if (!file.exists())
      return formatError(ENOENT, "Could not load JSON value file " + path, position,
                         ERROR_LOCATION);

   std::string text;
   core::Error error =
      core::readStringFromFile(file, &text, core::string_utils::LineEndingPassthrough, 0, 0, 0, 0);
   if (error)
   {
      error.addProperty("description", "Could not read JSON value file " + path);
      return error;
   }

   error = pValue->parse(text);
   if (error)
   {
      error.addProperty("description", "JSON value file contains invalid JSON");
      return error;
   }
   return core::Success();
}

} // anonymous namespace

// Text of at most one character counts as no overrides and succeeds. On an error, the pairs parsed
// before it remain in pOverrides.
core::Error parseJobJsonOverrides(const std::string& text, JobJsonOverrides* pOverrides)
{
   const std::string::size_type n = text.size();
   if (n <= 1)
      return core::Success();

   std::string::size_type p = 0;
   if (text[p] != '"')
      return formatError(EINVAL, "Could not find begining \" for JSON path", p, ERROR_LOCATION);

   for (;;)
   {
      // No backslash is heeded here, unlike in the file path below: the JSON path ends at the very
      // next quote.
      const std::string::size_type q = text.find('"', p + 1);
      if (q == std::string::npos)
         return formatError(EINVAL, "Could not find closing \" for JSON path", p, ERROR_LOCATION);
      const std::string pointer = text.substr(p + 1, q - p - 1);

      if (q + 1 >= n || text[q + 1] != ':')
         return formatError(EINVAL, "Could not find colon delimiter between JSON path and value",
                            q + 1, ERROR_LOCATION);
      if (q + 2 >= n || text[q + 2] != '"')
         return formatError(EINVAL, "Could not find beginning \" for JSON value", q + 2,
                            ERROR_LOCATION);

      // A backslash before a quote keeps the quote inside the path.
      const std::string::size_type s = q + 3;
      std::string::size_type e = s;
      // Stops with e on the path's last character, not on the closing quote. In "/a":"/f" (n = 9)
      // s is 6 and e stops at 7, since text[8] is the quote; the path is then 2 characters, c is
      // 9, and the list ends.
      while (e + 1 < n && (text[e] == '\\' || text[e + 1] != '"'))
         ++e;
      if (e + 1 >= n)
         return formatError(EINVAL, "Could not find closing \" for JSON value file path", s,
                            ERROR_LOCATION);
      const std::string path = text.substr(s, e - s + 1);

      core::json::Value value;
      core::Error error = readValueFile(path, s, &value);
      if (error)
         return error;
      pOverrides->emplace_back(pointer, value);

      const std::string::size_type c = e + 2;
      if (c < n && text[c] != ',')
         return formatError(EINVAL, "Could not find delimiting , character", c, ERROR_LOCATION);

      // A trailing comma, even with one character after it, ends the list.
      p = c + 1;
      if (p >= n - 1)
         return core::Success();
      if (text[p] != '"')
         return formatError(EINVAL, "Could not find begining \" for JSON path", p, ERROR_LOCATION);
   }
}

void applyJobJsonOverrides(const JobJsonOverrides& overrides, core::json::Object* pObject)
{
   for (const auto& override : overrides)
   {
      core::log::logDebugMessage("Applying job json override: " + override.first);
      // An index past an array's end would fill the array up to it.
      core::Error error = pObject->setValueAtPointerPathInBounds(override.first, override.second);
      if (error)
      {
         error.addProperty("description", "Job JSON override " + override.first + " not applied");
         core::log::logError(error, ERROR_LOCATION);
      }
   }
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
