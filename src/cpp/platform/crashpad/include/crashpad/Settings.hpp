/*
 * Settings.hpp
 *
 * The settings record of a crash-report database: whether the handler may
 * upload reports. Owned by its database; used by one thread at a time.
 */
#ifndef CRASHPAD_SETTINGS_HPP
#define CRASHPAD_SETTINGS_HPP

namespace crashpad {

class Settings
{
public:
   Settings() = default;

   // True when the flag was recorded.
   bool SetUploadsEnabled(bool enabled);
   bool GetUploadsEnabled(bool* enabled) const;

private:
   bool uploadsEnabled_ = false;
};

} // namespace crashpad

#endif
