/*
 * ExecBlock.hpp
 *
 * An ordered list of steps that each return a core::Error, run in order until
 * the first one fails. The block owns copies of its steps and is an ordinary
 * copyable value; it is not synchronised, so one thread at a time adds to it
 * or runs it.
 */
#ifndef CORE_EXEC_BLOCK_HPP
#define CORE_EXEC_BLOCK_HPP

#include <vector>

#include <boost/function.hpp>

#include <shared_core/Error.hpp>

namespace tavrind {
namespace core {

class ExecBlock
{
public:
   using Function = boost::function<Error()>;

   // Appends steps to one block; calls chain and land in the order written:
   //    ExecBlock::Adder add(block);
   //    add(first)(second);
   // Refers to the block and owns nothing.
   class Adder
   {
   public:
      explicit Adder(ExecBlock& block) : pBlock_(&block) {}

      Adder& operator()(const Function& function)
      {
         pBlock_->functions_.push_back(function);
         return *this;
      }

   private:
      ExecBlock* pBlock_;
   };

   // Runs the steps in order and returns the first error, or Success when all
   // succeed (an empty block included). A step without a target throws
   // boost::bad_function_call, which is not caught.
   Error execute() const;

   Error operator()() const { return execute(); }

private:
   std::vector<Function> functions_;
};

} // namespace core
} // namespace tavrind

#endif
