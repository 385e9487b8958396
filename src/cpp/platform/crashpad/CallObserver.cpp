/*
 * Holds the one process-wide observer pointer; it is borrowed, so nothing here deletes it.
 */
#include <crashpad/CallObserver.hpp>

namespace crashpad {

namespace {

CallObserver* s_observer = nullptr;

} // anonymous namespace

void setCallObserver(CallObserver* observer)
{
   s_observer = observer;
}

CallObserver* callObserver()
{
   return s_observer;
}

} // namespace crashpad
