/*
 * Changes environment variables for the lifetime of an object and puts the earlier state back on
 * destruction. Each change goes through set(), which saves the old state in saved_ before touching
 * the variable, and isolate() uses the same path, so its changes are undone too.
 */
#include <test_support/ScopedEnv.hpp>

#include <cstdlib>

namespace tavrind {
namespace test {

ScopedEnv::ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> variables)
{
   for (const auto& variable : variables)
      set(variable.first, variable.second);
}

ScopedEnv::~ScopedEnv()
{
   // Undo newest first, so a name set twice ends at its oldest value: with A=1, setting 2 and then
   // 3 saves 1 and 2, and the undo writes 2, then 1.
   for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
   {
      if (it->second.first)
         ::setenv(it->first.c_str(), it->second.second.c_str(), 1);
      else
         ::unsetenv(it->first.c_str());
   }
}

void ScopedEnv::set(const std::string& name, const char* value)
{
   const char* old = ::getenv(name.c_str());
   // The flag tells an unset variable from one set to an empty string.
   saved_.push_back({name, {old != nullptr, old ? old : ""}});
   if (value)
      ::setenv(name.c_str(), value, 1);
   else
      ::unsetenv(name.c_str());
}

void ScopedEnv::isolate(const std::string& home)
{
   set("HOME", home.c_str());
   for (const char* name :
        {"XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_HOME", "XDG_DATA_DIRS",
         "TAVRIND_CONFIG_HOME", "TAVRIND_CONFIG_DIR", "TAVRIND_DATA_HOME", "TAVRIND_DATA_DIR",
         "TV_LOG_CONF_FILE", "TV_CRASH_HANDLER_PATH", "ALL_PROXY"})
      set(name, nullptr);
}

} // namespace test
} // namespace tavrind
