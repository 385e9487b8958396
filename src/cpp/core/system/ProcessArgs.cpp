/*
 * Copies a list of strings into a null-terminated array of C strings, the shape execve takes, and
 * frees it on destruction.
 */
#include <core/system/ProcessArgs.hpp>

#include <cstring>

namespace tavrind {
namespace core {
namespace system {

ProcessArgs::ProcessArgs(const std::vector<std::string>& args)
   : argCount_(args.size()), args_(nullptr)
{
   // An empty list allocates nothing: args_ stays null, which the destructor tests.
   if (args.empty())
      return;
   args_ = new char*[argCount_ + 1];
   for (std::size_t i = 0; i < argCount_; ++i)
   {
      args_[i] = new char[args[i].size() + 1];
      std::memcpy(args_[i], args[i].c_str(), args[i].size() + 1);
   }
   args_[argCount_] = nullptr;
}

ProcessArgs::~ProcessArgs()
{
   if (!args_)
      return;
   for (std::size_t i = 0; i < argCount_; ++i)
      delete[] args_[i];
   delete[] args_;
}

} // namespace system
} // namespace core
} // namespace tavrind
