/*
 * Looks up accounts in the passwd database and keeps each result as a value that is a real
 * account, all users (name "*") or empty (no name). Both look-ups fill a local User through
 * populateUser and assign it to the caller's object only on success, so a failed look-up leaves
 * that object as it was. The state is read from the name alone, which is why comparison settles
 * the two special states before it looks at ids.
 */
#include <shared_core/system/User.hpp>

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/system/PosixSystem.hpp>

namespace tavrind {
namespace core {
namespace system {

namespace {

const char* const kAllUsers = "*";

} // anonymous namespace

struct User::Impl
{
   template<typename T>
   using GetPasswdFunc = std::function<int(T, passwd*, char*, unsigned long, passwd**)>;

   // Fills every field from the passwd entry that getPasswd finds for key.
   // The buffer starts at the size the system suggests and grows while the
   // entry does not fit.
   template<typename T>
   Error populateUser(const GetPasswdFunc<T>& getPasswd, T key)
   {
      // The strings of the found entry lie in this buffer, so it has to live until the fields
      // below have been copied out of it.
      std::vector<char> buffer;
      passwd record;
      passwd* pResult = nullptr;
      int result = posix::lookUpWithGrowingBuffer(
         _SC_GETPW_R_SIZE_MAX, &buffer, [&](char* data, std::size_t size) {
            return getPasswd(key, &record, data, size, &pResult);
         });
      // The pointer decides, not the result code: a missing account can come back with result 0.
      if (pResult == nullptr)
      {
         // glibc reports a missing entry with 0, other NSS back ends with
         // ENOENT; both mean there is no such account.
         bool notFound = result == 0 || result == ENOENT;
         Error error = notFound
                          ? systemError(ENOENT, "User not found.", ERROR_LOCATION)
                          : systemError(result, "Failed to get user details.", ERROR_LOCATION);
         error.addProperty("user-value", safe_convert::numberToString(key, true));
         return error;
      }

      userId = pResult->pw_uid;
      groupId = pResult->pw_gid;
      username = pResult->pw_name;
      homeDirectory = FilePath(pResult->pw_dir);
      shell = pResult->pw_shell;
      return Success();
   }

   // These defaults describe all users; no look-up has to run for that state.
   uid_t userId = static_cast<uid_t>(-1);
   gid_t groupId = static_cast<gid_t>(-1);
   std::string username = kAllUsers;
   FilePath homeDirectory;
   std::string shell;
};

User::User(bool isEmpty) : impl_(new Impl())
{
   if (isEmpty)
      impl_->username.clear();
}

User::User(const User& other) : impl_(new Impl(*other.impl_)) {}

User& User::operator=(const User& other)
{
   if (this != &other)
      *impl_ = *other.impl_;
   return *this;
}

User::~User() = default;

Error User::getCurrentUser(User& out)
{
   // The effective id counts, so after a temporary drop of privileges this gives the account
   // dropped to.
   return getUserFromUserId(::geteuid(), out);
}

Error User::getUserFromUsername(const std::string& username, User& out)
{
   User user;
   Impl::GetPasswdFunc<const char*> getPasswd = ::getpwnam_r;
   Error error = user.impl_->populateUser(getPasswd, username.c_str());
   if (!error)
      out = user;
   return error;
}

Error User::getUserFromUserId(uid_t userId, User& out)
{
   User user;
   Impl::GetPasswdFunc<uid_t> getPasswd = ::getpwuid_r;
   Error error = user.impl_->populateUser(getPasswd, userId);
   if (!error)
      out = user;
   return error;
}

// Takes variable names separated by "|" and returns the first value that is an existing path. With
// "A|B" the first pass reads "A" and moves start to 2, the second reads "B" and ends the loop.
// HOME is the fallback and is returned without a check that it exists.
FilePath User::getUserHomePath(const std::string& envOverride)
{
   if (!envOverride.empty())
   {
      std::string::size_type start = 0;
      while (true)
      {
         std::string::size_type end = envOverride.find('|', start);
         std::string name = envOverride.substr(start, end == std::string::npos ? end : end - start);
         std::string value = getEnvironmentVariable(name);
         if (!value.empty() && FilePath::exists(value))
            return FilePath(value);
         if (end == std::string::npos)
            break;
         start = end + 1;
      }
   }
   return FilePath(getEnvironmentVariable("HOME"));
}

bool User::exists() const
{
   // Tests only the stored name; the passwd database is not asked again.
   return !isEmpty() && !isAllUsers();
}

bool User::isAllUsers() const
{
   return impl_->username == kAllUsers;
}

bool User::isEmpty() const
{
   return impl_->username.empty();
}

uid_t User::getUserId() const
{
   return impl_->userId;
}

gid_t User::getGroupId() const
{
   return impl_->groupId;
}

const std::string& User::getUsername() const
{
   return impl_->username;
}

const FilePath& User::getHomePath() const
{
   return impl_->homeDirectory;
}

const std::string& User::getShell() const
{
   return impl_->shell;
}

// Empty and all users both carry the id -1, so ids alone would make them equal. Real accounts
// compare by user id only; name, group and shell play no part.
bool User::operator==(const User& other) const
{
   if (isEmpty() != other.isEmpty())
      return false;
   if (isEmpty())
      return true;
   if (isAllUsers() != other.isAllUsers())
      return false;
   if (isAllUsers())
      return true;
   return getUserId() == other.getUserId();
}

} // namespace system
} // namespace core
} // namespace tavrind
