/*
 * Error.hpp
 *
 * core::Error is the one value with which every fallible operation reports
 * failure: a code, a category name, a message, ordered properties, an optional
 * cause and the place where it was raised. A value without a body is success
 * and costs one empty shared pointer. Copies share one body; a property change
 * clones a shared body first, setExpected marks the shared body itself.
 *
 * A value is used by one thread at a time (even reading a bodiless value gives
 * it a body); copies may be handed to other threads.
 */
#ifndef SHARED_CORE_ERROR_HPP
#define SHARED_CORE_ERROR_HPP

#include <iosfwd>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/current_function.hpp>

namespace boost {
namespace system {
class error_code;
} // namespace system
} // namespace boost

namespace tavrind {
namespace core {

class FilePath;

// Function signature, source file and line of the place that raised an error
// or logged a message. Copies are deep.
class ErrorLocation
{
public:
   ErrorLocation();
   ErrorLocation(const char* function, const char* file, long line);
   ErrorLocation(const ErrorLocation& other);
   ErrorLocation(ErrorLocation&& other); // NOLINT(performance-noexcept-move-constructor): allocates
   ErrorLocation& operator=(const ErrorLocation& other);
   ~ErrorLocation();

   const std::string& getFunction() const;
   const std::string& getFile() const;
   long getLine() const;

   // True when the line is greater than 0.
   bool hasLocation() const;

   bool operator==(const ErrorLocation& other) const;
   bool operator!=(const ErrorLocation& other) const { return !(*this == other); }

   // function, " ", file, ":", line
   std::string asString() const;

private:
   struct Impl;
   std::unique_ptr<Impl> impl_;
};

std::ostream& operator<<(std::ostream& os, const ErrorLocation& location);

// Only Error and Success can construct this virtual base, so no other class
// can derive from Error.
class ErrorLock
{
public:
   virtual ~ErrorLock() = default;

private:
   ErrorLock() = default;
   friend class Error;
   friend class Success;
};

// A returned error must be handled or ignored on purpose, so the type is
// nodiscard: dropping one by accident is a compiler warning.
class [[nodiscard]] Error : public virtual ErrorLock
{
public:
   using Property = std::pair<std::string, std::string>;
   using Properties = std::vector<Property>;

   // Inline, with the destructor, so that success costs no call.
   Error() = default;
   Error(std::string name, int code, const ErrorLocation& location);
   Error(std::string name, int code, const Error& cause, const ErrorLocation& location);
   Error(std::string name, int code, std::string message, const ErrorLocation& location);
   Error(std::string name, int code, std::string message, const Error& cause,
         const ErrorLocation& location);
   Error(const boost::system::error_code& ec, const ErrorLocation& location);
   Error(const boost::system::error_code& ec, std::string message, const ErrorLocation& location);
   Error(const boost::system::error_code& ec, const Error& cause, const ErrorLocation& location);
   Error(const boost::system::error_code& ec, std::string message, const Error& cause,
         const ErrorLocation& location);

   Error(const Error&) = default;
   Error(Error&&) = default;
   Error& operator=(const Error&) = default;
   Error& operator=(Error&&) = default;
   virtual ~Error() = default;

   // Success when there is no body or the code is 0; none of these creates a body.
   bool isError() const { return impl_ && isErrorCode(); }
   explicit operator bool() const { return isError(); }
   bool operator!() const { return !isError(); }
   bool isExpected() const;

   int getCode() const;
   const std::string& getName() const;
   const std::string& getMessage() const;
   const Error& getCause() const;
   const ErrorLocation& getLocation() const;
   const Properties& getProperties() const;

   // The value of the first property with the name, or "".
   std::string getProperty(const std::string& name) const;

   // name, " error ", code, " (", message, ")"
   std::string getSummary() const;

   // The full text: summary, properties, location and causes.
   std::string asString() const;

   void addProperty(const std::string& name, const std::string& value);
   void addProperty(const std::string& name, int value);
   void addProperty(const std::string& name, const FilePath& value);
   void addOrUpdateProperty(const std::string& name, const std::string& value);
   void addOrUpdateProperty(const std::string& name, int value);
   void addOrUpdateProperty(const std::string& name, const FilePath& value);

   // Marks the body shared by every copy as expected (not logged by logError).
   void setExpected();

   // Two successes are equal; errors are equal when code and name are.
   bool operator==(const Error& other) const;
   bool operator!=(const Error& other) const { return !(*this == other); }
   bool operator==(const boost::system::error_code& ec) const;
   bool operator!=(const boost::system::error_code& ec) const { return !(*this == ec); }

private:
   struct Impl;

   bool isErrorCode() const;
   Impl& impl() const;
   void copyOnWrite();

   mutable std::shared_ptr<Impl> impl_;
};

std::ostream& operator<<(std::ostream& os, const Error& error);

class [[nodiscard]] Success : public Error
{
public:
   Success() : ErrorLock(), Error() {}
};

// The message; else the "category" property; else the name.
std::string errorMessage(const Error& error);

// The "description" property; else errorMessage.
std::string errorDescription(const Error& error);

// Errors from system error numbers, standard error codes and exceptions.
// The int forms name the error "system" and take the C library's text for
// the number as the message; a "description" becomes the property of that
// name. A value of 0 gives success.
Error systemError(int value, const ErrorLocation& location);
Error systemError(int value, const Error& cause, const ErrorLocation& location);
Error systemError(int value, const std::string& description, const ErrorLocation& location);
Error systemError(int value, const std::string& description, const Error& cause,
                  const ErrorLocation& location);
Error systemError(const std::error_code& code, const ErrorLocation& location);
Error systemError(const std::error_code& code, const Error& cause, const ErrorLocation& location);
Error systemError(const std::error_code& code, const std::string& description,
                  const ErrorLocation& location);
Error systemError(const std::error_code& code, const std::string& description, const Error& cause,
                  const ErrorLocation& location);
Error systemError(const std::system_error& error, const ErrorLocation& location);
Error systemError(const std::system_error& error, const Error& cause,
                  const ErrorLocation& location);
Error systemError(const std::system_error& error, const std::string& description,
                  const ErrorLocation& location);
Error systemError(const std::system_error& error, const std::string& description,
                  const Error& cause, const ErrorLocation& location);

// A "system" error with the code whose message is call, ": " and the message
// (the C library's text for the code when no message is given).
Error systemCallError(const std::string& call, int code, const std::string& message,
                      const ErrorLocation& location);
Error systemCallError(const std::string& call, int code, const ErrorLocation& location);

// An error named "UnknownError" with the code 1.
Error unknownError(const std::string& message, const ErrorLocation& location);
Error unknownError(const std::string& message, const Error& cause, const ErrorLocation& location);

namespace log {

// A copy of the text with every ";" replaced by a space.
std::string cleanDelimiters(const std::string& text);

} // namespace log

} // namespace core
} // namespace tavrind

// The location of the place where it stands.
#define ERROR_LOCATION ::tavrind::core::ErrorLocation(BOOST_CURRENT_FUNCTION, __FILE__, __LINE__)

#endif
