/*
 * Keeps named text values in a map and mirrors them in one file. initialize() comes first, since
 * it sets the path that later writes use and loads what is there. The typed getters and setters
 * convert from and to the stored text. A changed value rewrites the whole file at once, unless
 * beginUpdate() has put writing off until endUpdate().
 */
#include <core/Settings.hpp>

#include <cerrno>

#include <boost/lexical_cast.hpp>

#include <core/FileSerializer.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>

namespace tavrind {
namespace core {

namespace {

// A name that is not stored arrives here as the empty text of get() and so gives the default, as
// does text that does not convert as a whole: for int, "12" gives 12, but "1.5" fails. For bool,
// lexical_cast takes "1" and "0", not "true".
template<typename T>
T convertOr(const std::string& text, T defaultValue)
{
   if (text.empty())
      return defaultValue;
   try
   {
      return boost::lexical_cast<T>(text);
   }
   catch (const boost::bad_lexical_cast&)
   {
      return defaultValue;
   }
}

} // anonymous namespace

Settings::Settings() : updating_(false), changed_(false) {}

Settings::~Settings() = default;

Error Settings::initialize(const FilePath& file)
{
   settingsFile_ = file;
   values_.clear();

   Error error = readStringMapFromFile(settingsFile_, &values_);
   if (error)
   {
      // The reader answers ENOENT for every file that it cannot open: such a
      // file is treated as one that does not exist yet.
      if (error == systemError(ENOENT, ErrorLocation()))
         return Success();
      error.addProperty("settings-file", settingsFile_);
      return error;
   }
   return Success();
}

bool Settings::contains(const std::string& name) const
{
   return values_.find(name) != values_.end();
}

std::string Settings::get(const std::string& name, const std::string& defaultValue) const
{
   auto found = values_.find(name);
   return found == values_.end() ? defaultValue : found->second;
}

int Settings::getInt(const std::string& name, int defaultValue) const
{
   return convertOr(get(name), defaultValue);
}

double Settings::getDouble(const std::string& name, double defaultValue) const
{
   return convertOr(get(name), defaultValue);
}

bool Settings::getBool(const std::string& name, bool defaultValue) const
{
   return convertOr(get(name), defaultValue);
}

void Settings::set(const std::string& name, const std::string& value)
{
   std::string& stored = values_[name];
   if (stored == value)
      return;

   stored = value;
   changed_ = true;
   if (!updating_)
      writeSettings();
}

void Settings::set(const std::string& name, int value)
{
   set(name, safe_convert::numberToString(value, true));
}

void Settings::set(const std::string& name, double value)
{
   set(name, safe_convert::numberToString(value, true));
}

void Settings::set(const std::string& name, bool value)
{
   set(name, safe_convert::numberToString(value, true));
}

void Settings::forEach(
   const std::function<void(const std::string&, const std::string&)>& action) const
{
   for (const auto& entry : values_)
      action(entry.first, entry.second);
}

// Updates do not nest: updating_ is a plain flag, so the first endUpdate() ends them.
void Settings::beginUpdate()
{
   updating_ = true;
}

void Settings::endUpdate()
{
   updating_ = false;
   if (changed_)
      writeSettings();
}

void Settings::writeSettings()
{
   // A failed write is logged and not repeated. The values stay in memory, and the next change
   // writes the whole map again.
   changed_ = false;
   Error error = writeStringMapToFile(settingsFile_, values_);
   if (error)
      log::logError(error, ERROR_LOCATION);
}

} // namespace core
} // namespace tavrind
