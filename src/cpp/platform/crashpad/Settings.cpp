/*
 * Keeps the upload flag in memory; an installed observer is told of each change first but cannot
 * refuse it.
 */
#include <crashpad/Settings.hpp>

#include <crashpad/CallObserver.hpp>

namespace crashpad {

bool Settings::SetUploadsEnabled(bool enabled)
{
   if (CallObserver* observer = callObserver())
      observer->onSetUploadsEnabled(enabled);
   uploadsEnabled_ = enabled;
   return true;
}

bool Settings::GetUploadsEnabled(bool* enabled) const
{
   *enabled = uploadsEnabled_;
   return true;
}

} // namespace crashpad
