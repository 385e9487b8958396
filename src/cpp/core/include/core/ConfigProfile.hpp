/*
 * ConfigProfile.hpp
 *
 * A layered configuration read from INI text. Levels are registered with a
 * section-name prefix, parameters with a typed default and an optional
 * validator; parsing assigns every section to the lowest level whose prefix
 * begins its name and stores the value texts. A query returns the default
 * overridden by the values of the matching (level, name) sections, the
 * entry that comes last in stored order (ascending level, then text order)
 * winning.
 *
 * No lock: the const operations may run on several threads at once while
 * nothing registers, parses or loads; everything else needs exclusive use.
 */
#ifndef CORE_CONFIG_PROFILE_HPP
#define CORE_CONFIG_PROFILE_HPP

#include <any>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <shared_core/Error.hpp>

namespace tavrind {
namespace core {

class FilePath;

class ConfigProfile
{
public:
   // Accepts the value (true) or rejects it with the reason in *pErrorMessage.
   using ValidatorFunc = std::function<bool(const std::string&, std::string*)>;
   using Level = std::pair<unsigned int, std::string>;
   using LevelValues = std::vector<Level>;

   struct SectionEntry
   {
      unsigned int level;
      std::string name;
      std::map<std::string, std::string> values;
   };

   ConfigProfile() = default;

   // Each pair gives a level its prefix; a level registered again takes the new one.
   void addSections(const LevelValues& sections);

   // Registers parameters as (name, default) pairs; the default's type is the
   // parameter's type. Text defaults are stored as std::string.
   template<typename T>
   void addParams(const std::string& name, const T& defaultValue)
   {
      defaults_[name] = std::any(defaultValue);
   }

   void addParams(const std::string& name, const char* defaultValue)
   {
      defaults_[name] = std::any(std::string(defaultValue));
   }

   template<typename T, typename... Rest>
   void addParams(const std::string& name, const T& defaultValue, const Rest&... rest)
   {
      addParams(name, defaultValue);
      addParams(rest...);
   }

   void addValidators(const std::string& name, const ValidatorFunc& validator)
   {
      validators_[name] = validator;
   }

   template<typename... Rest>
   void addValidators(const std::string& name, const ValidatorFunc& validator, const Rest&... rest)
   {
      addValidators(name, validator);
      addValidators(rest...);
   }

   // Parses INI text; on success the entries are replaced, on failure kept.
   Error parseString(const std::string& text);

   // Reads the file and parses it; a parse error names the file.
   Error load(const FilePath& file);

   // Runs the parameter's validator, if it has one.
   Error validateParam(const std::string& paramName, const std::string& paramValue) const;

   // Writes the default, then every overriding value of the matching entries,
   // into *pValue. T must be the type of the registered default.
   template<typename T>
   Error getParam(const std::string& name, T* pValue, const LevelValues& levels) const
   {
      const std::any* defaultValue = nullptr;
      Error error = findDefault(name, &defaultValue);
      if (error)
         return error;

      const T* typedDefault = std::any_cast<T>(defaultValue);
      if (!typedDefault)
         return invalidTypeError(name);
      *pValue = *typedDefault;

      for (const std::string* text : matchingValues(name, levels))
      {
         if (!convertValue(*text, pValue))
            return invalidTypeError(name);
      }
      return Success();
   }

   // The names of all entries of the level, in entry order.
   std::vector<std::string> getLevelNames(unsigned int level) const;

   // A value text converted as getParam converts it: text unchanged, numbers
   // in full, a boolean only from the forms of 1 and 0. False when it does not
   // convert; owners use them to check values when the file is loaded.
   static bool convertValue(const std::string& text, std::string* pValue);
   static bool convertValue(const std::string& text, double* pValue);
   static bool convertValue(const std::string& text, int* pValue);
   static bool convertValue(const std::string& text, bool* pValue);

private:
   Error findDefault(const std::string& name, const std::any** pDefault) const;
   std::vector<const std::string*> matchingValues(const std::string& name,
                                                  const LevelValues& levels) const;
   static Error invalidTypeError(const std::string& name);

   std::map<unsigned int, std::string> levels_;
   std::map<std::string, std::any> defaults_;
   std::map<std::string, ValidatorFunc> validators_;
   std::vector<SectionEntry> entries_;
};

} // namespace core
} // namespace tavrind

#endif
