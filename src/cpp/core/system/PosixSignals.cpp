// Signal dispositions and signal masks of the declarations in PosixSystem.hpp.

#include <core/system/PosixSystem.hpp>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <boost/bind/bind.hpp>

#include <core/ExecBlock.hpp>
#include <core/system/Environment.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/Logger.hpp>

namespace tavrind {
namespace core {
namespace system {

namespace {

const int kSignalNumbers[] = {SIGINT,  SIGHUP,  SIGABRT, SIGSEGV, SIGILL,
                              SIGUSR1, SIGUSR2, SIGPIPE, SIGCHLD, SIGTERM};

const unsigned int kSignalCount = sizeof(kSignalNumbers) / sizeof(kSignalNumbers[0]);

// The Linux number of the signal, or -1 for a value outside the table (a
// negative value read as unsigned is outside it too).
int signalNumber(SignalType signal)
{
   unsigned int index = static_cast<unsigned int>(signal);
   return index < kSignalCount ? kSignalNumbers[index] : -1;
}

Error installAction(int signal, void (*handler)(int), int flags)
{
   struct sigaction action;
   action.sa_handler = handler;
   ::sigemptyset(&action.sa_mask);
   action.sa_flags = flags;
   if (::sigaction(signal, &action, nullptr) < 0)
      return systemError(errno, ERROR_LOCATION);
   return Success();
}

} // anonymous namespace

Error ignoreSignal(SignalType signal)
{
   int number = signalNumber(signal);
   if (number < 0)
      return systemError(EINVAL, ERROR_LOCATION);
   return posix::ignoreSignal(number);
}

Error handleSignal(SignalType signal, void (*handler)(int))
{
   int number = signalNumber(signal);
   if (number < 0)
      return systemError(EINVAL, ERROR_LOCATION);
   ::signal(number, handler);
   return Success();
}

Error useDefaultSignalHandler(SignalType signal)
{
   int number = signalNumber(signal);
   if (number < 0)
      return systemError(EINVAL, ERROR_LOCATION);
   return installAction(number, SIG_DFL, 0);
}

Error ignoreChildExits()
{
   return installAction(SIGCHLD, SIG_DFL, SA_NOCLDWAIT);
}

Error reapChildren()
{
   return installAction(SIGCHLD, detail::sigchldHandler, SA_RESTART);
}

Error clearSignalMask()
{
   sigset_t empty;
   ::sigemptyset(&empty);
   int result = ::pthread_sigmask(SIG_SETMASK, &empty, nullptr);
   if (result != 0)
      return systemError(result, ERROR_LOCATION);
   return Success();
}

int sendSignalToSelf(SignalType signal)
{
   return ::kill(::getpid(), signalNumber(signal));
}

Error ignoreTerminalSignals()
{
   ExecBlock ignoreBlock;
   ExecBlock::Adder add(ignoreBlock);
   add(boost::bind(posix::ignoreSignal, SIGHUP))(boost::bind(posix::ignoreSignal, SIGTSTP))(
      boost::bind(posix::ignoreSignal, SIGTTOU))(boost::bind(posix::ignoreSignal, SIGTTIN));
   return ignoreBlock.execute();
}

// ------------------------------------------------------------ SignalBlocker

struct SignalBlocker::Impl
{
   Error block(const sigset_t& signals)
   {
      sigset_t previous;
      int result = ::pthread_sigmask(SIG_BLOCK, &signals, &previous);
      if (result != 0)
         return systemError(result, ERROR_LOCATION);
      // Only the first block keeps the mask: a later one would save a mask
      // that already holds the earlier signals, and the destructor would
      // then leave those blocked for good.
      if (!blocked)
         previousMask = previous;
      blocked = true;
      return Success();
   }

   bool blocked = false;
   // The thread's mask from before the first successful block.
   sigset_t previousMask;
};

SignalBlocker::SignalBlocker() : impl_(new Impl())
{
   ::sigemptyset(&impl_->previousMask);
}

SignalBlocker::~SignalBlocker()
{
   if (!impl_->blocked)
      return;
   int result = ::pthread_sigmask(SIG_SETMASK, &impl_->previousMask, nullptr);
   if (result != 0)
      log::logError(systemError(result, ERROR_LOCATION), ERROR_LOCATION);
}

Error SignalBlocker::block(SignalType signal)
{
   int number = signalNumber(signal);
   if (number < 0)
      return systemError(EINVAL, ERROR_LOCATION);
   sigset_t signals;
   ::sigemptyset(&signals);
   ::sigaddset(&signals, number);
   return impl_->block(signals);
}

Error SignalBlocker::blockAll()
{
   sigset_t signals;
   ::sigfillset(&signals);
   return impl_->block(signals);
}

} // namespace system
} // namespace core
} // namespace tavrind
