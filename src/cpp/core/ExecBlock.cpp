/*
 * Runs the stored functions in order and returns the first error, skipping the rest; an empty
 * block succeeds.
 */
#include <core/ExecBlock.hpp>

namespace tavrind {
namespace core {

Error ExecBlock::execute() const
{
   for (const Function& function : functions_)
   {
      Error error = function();
      if (error)
         return error;
   }
   return Success();
}

} // namespace core
} // namespace tavrind
