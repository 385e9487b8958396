/*
 * ScopedEnv.hpp
 *
 * Environment variables set (or unset) for one scope and restored, in reverse
 * order, when the scope ends; isolate() clears every variable that steers the
 * configuration code. Changes the process's environment: use it from the
 * test's main thread while no other thread reads the environment, or inside
 * a forked child.
 */
#ifndef TEST_SUPPORT_SCOPED_ENV_HPP
#define TEST_SUPPORT_SCOPED_ENV_HPP

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace tavrind {
namespace test {

class ScopedEnv
{
public:
   ScopedEnv() = default;

   // Each pair as set(name, value).
   ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> variables);
   ~ScopedEnv();
   ScopedEnv(const ScopedEnv&) = delete;
   ScopedEnv& operator=(const ScopedEnv&) = delete;

   // Sets the variable, or unsets it for a null value.
   void set(const std::string& name, const char* value);

   // Sets HOME and unsets every directory, logging and crash-handler variable.
   void isolate(const std::string& home);

private:
   // (name, (was set, old value)) in the order of the changes.
   std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

} // namespace test
} // namespace tavrind

#endif
