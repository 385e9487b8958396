/*
 * Reads an INI profile whose sections apply at numbered levels, and tells which values hold for a
 * requested set of levels. addSections ties a level number to a section-name prefix, and
 * parseString files each section under a level by that prefix, checking its keys against the
 * defaults and validators. Levels, defaults and validators must therefore be in place before load
 * or parseString runs. matchingValues and findDefault then supply the raw material of a lookup,
 * and convertValue turns stored text into a typed value.
 */
#include <core/ConfigProfile.hpp>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <core/FileSerializer.hpp>
#include <core/StringUtils.hpp>
#include <shared_core/FilePath.hpp>

namespace tavrind {
namespace core {

namespace {

// Code and description of every configuration-file error.
Error profileError(const std::string& description, const ErrorLocation& location)
{
   // EPROTO marks bad profile content; a lookup with an unknown name or a wrong type gives EINVAL
   // instead.
   return systemError(EPROTO, description, location);
}

// The cast must consume the whole text: "12" converts to int, "12 " does not. On failure the
// target keeps its former value, because the throw comes before the assignment.
template<typename T>
bool lexicalConvert(const std::string& text, T* pValue)
{
   try
   {
      *pValue = boost::lexical_cast<T>(text);
      return true;
   }
   catch (const boost::bad_lexical_cast&)
   {
      return false;
   }
}

} // anonymous namespace

// Adding a level number again replaces its prefix.
void ConfigProfile::addSections(const LevelValues& sections)
{
   for (const Level& section : sections)
      levels_[section.first] = section.second;
}

Error ConfigProfile::parseString(const std::string& text)
{
   boost::property_tree::ptree tree;
   try
   {
      std::istringstream stream(text);
      boost::property_tree::ini_parser::read_ini(stream, tree);
   }
   catch (const boost::property_tree::ini_parser_error& e)
   {
      return profileError("Could not parse config profile: " + e.message(), ERROR_LOCATION);
   }

   std::vector<SectionEntry> entries;
   for (const auto& section : tree)
   {
      const std::string& sectionName = section.first;

      // A section belongs to the first level, in the order of levels_, whose prefix begins its
      // name. With prefix "@" for level 1, "@admins" becomes level 1 with the name "admins". If
      // one prefix begins another, that order decides.
      auto level = std::find_if(levels_.begin(), levels_.end(), [&](const auto& candidate) {
         return sectionName.compare(0, candidate.second.size(), candidate.second) == 0;
      });
      if (level == levels_.end())
         return profileError("Invalid config section " + sectionName, ERROR_LOCATION);

      SectionEntry entry{level->first, sectionName.substr(level->second.size()), {}};
      for (const auto& key : section.second)
      {
         if (defaults_.find(key.first) == defaults_.end())
            return profileError("Unknown param " + key.first + " specified", ERROR_LOCATION);

         const std::string value = key.second.data();
         Error error = validateParam(key.first, value);
         if (error)
            return error;
         entry.values[key.first] = value;
      }
      entries.push_back(std::move(entry));
   }

   // Lower levels come first, and the stable sort keeps sections of one level in the order they
   // were read. matchingValues relies on this for the order of its results.
   std::stable_sort(entries.begin(), entries.end(),
                    [](const SectionEntry& a, const SectionEntry& b) { return a.level < b.level; });
   // Replaced only after the whole text has passed, so a failed parse leaves the previous profile
   // in force.
   entries_ = std::move(entries);
   return Success();
}

Error ConfigProfile::load(const FilePath& file)
{
   std::string text;
   Error error = readStringFromFile(file, &text, string_utils::LineEndingPassthrough, 0, 0, 0, 0);
   if (error)
      return error;

   error = parseString(text);
   if (error)
   {
      // parseString knows no file name, so it is added to the description here; read errors were
      // returned above unchanged.
      error.addOrUpdateProperty("description", error.getProperty("description") + " in file " +
                                                  file.getAbsolutePath());
      return error;
   }
   return Success();
}

Error ConfigProfile::validateParam(const std::string& paramName,
                                   const std::string& paramValue) const
{
   auto validator = validators_.find(paramName);
   // A missing or empty validator accepts any value.
   if (validator == validators_.end() || !validator->second)
      return Success();

   std::string message;
   if (validator->second(paramValue, &message))
      return Success();

   return profileError("Param " + paramName + " is not valid: " + message, ERROR_LOCATION);
}

std::vector<std::string> ConfigProfile::getLevelNames(unsigned int level) const
{
   std::vector<std::string> names;
   for (const SectionEntry& entry : entries_)
   {
      if (entry.level == level)
         names.push_back(entry.name);
   }
   return names;
}

Error ConfigProfile::findDefault(const std::string& name, const std::any** pDefault) const
{
   auto found = defaults_.find(name);
   if (found == defaults_.end())
      return systemError(EINVAL, "Parameter not found", ERROR_LOCATION);
   *pDefault = &found->second;
   return Success();
}

// Values come back in the order of entries_, lowest level first, so the last one belongs to the
// highest matching level. The pointers lead into entries_ and hold only until the next successful
// parse.
std::vector<const std::string*> ConfigProfile::matchingValues(const std::string& name,
                                                              const LevelValues& levels) const
{
   std::vector<const std::string*> values;
   for (const SectionEntry& entry : entries_)
   {
      bool requested = std::any_of(levels.begin(), levels.end(), [&](const Level& level) {
         return level.first == entry.level && level.second == entry.name;
      });
      if (!requested)
         continue;

      auto value = entry.values.find(name);
      if (value != entry.values.end())
         values.push_back(&value->second);
   }
   return values;
}

Error ConfigProfile::invalidTypeError(const std::string& name)
{
   return systemError(EINVAL, "Invalid type requested for param " + name, ERROR_LOCATION);
}

bool ConfigProfile::convertValue(const std::string& text, std::string* pValue)
{
   *pValue = text;
   return true;
}

bool ConfigProfile::convertValue(const std::string& text, double* pValue)
{
   return lexicalConvert(text, pValue);
}

bool ConfigProfile::convertValue(const std::string& text, int* pValue)
{
   return lexicalConvert(text, pValue);
}

// lexical_cast reads a bool from digits: "1" and "0" convert, while "true" and "yes" fail.
bool ConfigProfile::convertValue(const std::string& text, bool* pValue)
{
   return lexicalConvert(text, pValue);
}

} // namespace core
} // namespace tavrind
