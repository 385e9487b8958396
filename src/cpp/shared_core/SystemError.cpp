/*
 * Builds Error values from system error numbers, standard error codes, std::system_error
 * exceptions and named system calls. The forms with a description first build the plain error,
 * then withDescription attaches the text as a property, so the message stays as it was. The
 * location passes through unchanged and names the place the caller gave, not this code.
 */
#include <shared_core/Error.hpp>

#include <cstring>

#include <boost/system/error_code.hpp>

namespace tavrind {
namespace core {

namespace {

Error withDescription(Error error, const std::string& description)
{
   error.addProperty("description", description);
   return error;
}

Error fromStdCode(const std::error_code& code, const Error& cause, const ErrorLocation& location)
{
   // The name comes from the code's own category. Errors are equal only when code and name both
   // match, so ENOENT from std::generic_category(), named "generic", differs from the "system"
   // error that the int forms build for the same number.
   return Error(code.category().name(), code.value(), code.message(), cause, location);
}

Error fromException(const std::system_error& error, const Error& cause,
                    const ErrorLocation& location)
{
   // what() keeps the context text given by the thrower, which code().message() would lose.
   return Error(error.code().category().name(), error.code().value(), error.what(), cause,
                location);
}

} // anonymous namespace

Error systemError(int value, const ErrorLocation& location)
{
   return Error(boost::system::error_code(value, boost::system::system_category()), location);
}

Error systemError(int value, const Error& cause, const ErrorLocation& location)
{
   return Error(boost::system::error_code(value, boost::system::system_category()), cause,
                location);
}

Error systemError(int value, const std::string& description, const ErrorLocation& location)
{
   return withDescription(systemError(value, location), description);
}

Error systemError(int value, const std::string& description, const Error& cause,
                  const ErrorLocation& location)
{
   return withDescription(systemError(value, cause, location), description);
}

Error systemError(const std::error_code& code, const ErrorLocation& location)
{
   return fromStdCode(code, Success(), location);
}

Error systemError(const std::error_code& code, const Error& cause, const ErrorLocation& location)
{
   return fromStdCode(code, cause, location);
}

Error systemError(const std::error_code& code, const std::string& description,
                  const ErrorLocation& location)
{
   return withDescription(fromStdCode(code, Success(), location), description);
}

Error systemError(const std::error_code& code, const std::string& description, const Error& cause,
                  const ErrorLocation& location)
{
   return withDescription(fromStdCode(code, cause, location), description);
}

Error systemError(const std::system_error& error, const ErrorLocation& location)
{
   return fromException(error, Success(), location);
}

Error systemError(const std::system_error& error, const Error& cause, const ErrorLocation& location)
{
   return fromException(error, cause, location);
}

Error systemError(const std::system_error& error, const std::string& description,
                  const ErrorLocation& location)
{
   return withDescription(fromException(error, Success(), location), description);
}

Error systemError(const std::system_error& error, const std::string& description,
                  const Error& cause, const ErrorLocation& location)
{
   return withDescription(fromException(error, cause, location), description);
}

Error systemCallError(const std::string& call, int code, const std::string& message,
                      const ErrorLocation& location)
{
   // With call "open" and message "No such file or directory" the text is "open: No such file or
   // directory". The name matches that of the int forms, so both compare equal for the same code.
   return Error("system", code, call + ": " + message, location);
}

Error systemCallError(const std::string& call, int code, const ErrorLocation& location)
{
   char buffer[128];
   // This form of strerror_r returns the text, which may be a constant string that leaves the
   // buffer unwritten; read the returned pointer, not the buffer.
   const char* text = ::strerror_r(code, buffer, sizeof(buffer));
   return systemCallError(call, code, std::string(text), location);
}

Error unknownError(const std::string& message, const ErrorLocation& location)
{
   // The code must not be 0, because an Error with code 0 counts as success.
   return Error("UnknownError", 1, message, location);
}

Error unknownError(const std::string& message, const Error& cause, const ErrorLocation& location)
{
   return Error("UnknownError", 1, message, cause, location);
}

} // namespace core
} // namespace tavrind
