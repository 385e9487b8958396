/*
 * User.hpp
 *
 * core::system::User is an account of the passwd database: user id, primary
 * group id, login name, home directory and login shell. The same value also
 * stands for all users (the name "*", what the default constructor makes)
 * and for no user (the empty name).
 *
 * A value owns its fields and copies are deep. The look-ups use the
 * reentrant passwd calls with buffers of their own, so any thread may call
 * them; one value is not shared between threads while it is assigned.
 */
#ifndef SHARED_CORE_SYSTEM_USER_HPP
#define SHARED_CORE_SYSTEM_USER_HPP

#include <memory>
#include <string>

#include <sys/types.h>

namespace tavrind {
namespace core {

class Error;
class FilePath;

namespace system {

class User
{
public:
   // The all-users value, or the empty value when isEmpty is set.
   explicit User(bool isEmpty = false);
   User(const User& other);
   User& operator=(const User& other);
   ~User();

   // The account of the effective user id, so after a privilege change it
   // names the user whose privileges the process now has.
   static Error getCurrentUser(User& out);

   // Look-ups in the passwd database. On failure out keeps its value; no
   // entry gives ENOENT with the description "User not found.", a failing
   // call its own code with "Failed to get user details."; both carry the
   // key as the property "user-value".
   static Error getUserFromUsername(const std::string& username, User& out);
   static Error getUserFromUserId(uid_t userId, User& out);

   // The first value of the "|"-separated environment variables in
   // envOverride that names an existing path; otherwise HOME (the empty path
   // when unset). Never reads the passwd database.
   static FilePath getUserHomePath(const std::string& envOverride = std::string());

   // Names one account: neither all users nor empty.
   bool exists() const;
   bool isAllUsers() const;
   bool isEmpty() const;

   uid_t getUserId() const;
   gid_t getGroupId() const;
   const std::string& getUsername() const;
   const FilePath& getHomePath() const;
   const std::string& getShell() const;

   // Empty and all-users values compare by kind; accounts by user id alone.
   bool operator==(const User& other) const;
   bool operator!=(const User& other) const { return !(*this == other); }

private:
   struct Impl;
   std::unique_ptr<Impl> impl_;
};

} // namespace system
} // namespace core
} // namespace tavrind

#endif
