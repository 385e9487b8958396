/*
 * Settings.hpp
 *
 * A store of named text settings bound to one file of key="value" lines. The
 * file is read once by initialize; every change writes the whole file again,
 * or once at the end of a batch opened with beginUpdate. Typed queries convert
 * the stored text and give the caller's default when it does not convert.
 *
 * No lock: a store is used by one thread at a time. Write failures are logged,
 * never returned.
 */
#ifndef CORE_SETTINGS_HPP
#define CORE_SETTINGS_HPP

#include <functional>
#include <map>
#include <string>

#include <boost/noncopyable.hpp>

#include <shared_core/FilePath.hpp>

namespace tavrind {
namespace core {

class Error;

class Settings : boost::noncopyable
{
public:
   Settings();
   virtual ~Settings();

   // Binds the store to the file and reads it; a missing or unopenable file
   // leaves the store empty and is no error.
   Error initialize(const FilePath& file);

   bool contains(const std::string& name) const;

   std::string get(const std::string& name, const std::string& defaultValue = std::string()) const;
   int getInt(const std::string& name, int defaultValue) const;
   double getDouble(const std::string& name, double defaultValue) const;
   bool getBool(const std::string& name, bool defaultValue) const;

   void set(const std::string& name, const std::string& value);
   void set(const std::string& name, const char* value) { set(name, std::string(value)); }
   void set(const std::string& name, int value);
   void set(const std::string& name, double value);
   void set(const std::string& name, bool value);

   // Every name and value, in ascending order of the names.
   void forEach(const std::function<void(const std::string&, const std::string&)>& action) const;

   // Batches do not nest: the first endUpdate closes the batch.
   void beginUpdate();
   void endUpdate();

   void writeSettings();

   FilePath filePath() const { return settingsFile_; }

private:
   FilePath settingsFile_;
   std::map<std::string, std::string> values_;
   bool updating_;
   bool changed_;
};

} // namespace core
} // namespace tavrind

#endif
