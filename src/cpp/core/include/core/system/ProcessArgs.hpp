/*
 * ProcessArgs.hpp
 *
 * The NULL-terminated array of strings that exec takes as its argument or
 * environment vector, built from a vector of strings. The object owns the
 * copies and the array; it is built before fork so that a child between fork
 * and exec only reads it. Not copyable.
 */
#ifndef CORE_SYSTEM_PROCESS_ARGS_HPP
#define CORE_SYSTEM_PROCESS_ARGS_HPP

#include <cstddef>
#include <string>
#include <vector>

namespace tavrind {
namespace core {
namespace system {

class ProcessArgs
{
public:
   explicit ProcessArgs(const std::vector<std::string>& args);
   virtual ~ProcessArgs();
   ProcessArgs(const ProcessArgs&) = delete;
   ProcessArgs& operator=(const ProcessArgs&) = delete;

   std::size_t argCount() const { return argCount_; }

   // argCount() strings and a final null pointer; null for an empty vector.
   char** args() const { return args_; }

private:
   std::size_t argCount_;
   char** args_;
};

} // namespace system
} // namespace core
} // namespace tavrind

#endif
