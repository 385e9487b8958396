/*
 * Implements error values and the source locations they carry, and renders both as text. An Error
 * points to a record that copies may share; the property setters detach from the shared record
 * before writing, so other copies keep their own properties. The record appears on first use,
 * which lets an empty Error answer every getter with defaults. Causes are Errors themselves, so a
 * chain is rendered by recursion from the outermost error inwards.
 */
#include <shared_core/Error.hpp>

#include <algorithm>
#include <locale>
#include <ostream>
#include <sstream>

#include <boost/system/error_code.hpp>

namespace tavrind {
namespace core {

// ---------------------------------------------------------------- location

struct ErrorLocation::Impl
{
   std::string function;
   std::string file;
   // Zero means that no location is known; hasLocation() relies on it.
   long line = 0;
};

ErrorLocation::ErrorLocation() : impl_(new Impl()) {}

ErrorLocation::ErrorLocation(const char* function, const char* file, long line)
   : impl_(new Impl{std::string(function), std::string(file), line})
{}

ErrorLocation::ErrorLocation(const ErrorLocation& other) : impl_(new Impl(*other.impl_)) {}

// The source keeps a location of its own, so the move allocates.
// NOLINTNEXTLINE(performance-noexcept-move-constructor)
ErrorLocation::ErrorLocation(ErrorLocation&& other) : impl_(std::move(other.impl_))
{
   // The getters dereference impl_ without a check, so the source must not be left with a null
   // pointer.
   other.impl_.reset(new Impl());
}

ErrorLocation& ErrorLocation::operator=(const ErrorLocation& other)
{
   if (this != &other)
      *impl_ = *other.impl_;
   return *this;
}

ErrorLocation::~ErrorLocation() = default;

const std::string& ErrorLocation::getFunction() const
{
   return impl_->function;
}

const std::string& ErrorLocation::getFile() const
{
   return impl_->file;
}

long ErrorLocation::getLine() const
{
   return impl_->line;
}

bool ErrorLocation::hasLocation() const
{
   return impl_->line > 0;
}

bool ErrorLocation::operator==(const ErrorLocation& other) const
{
   return impl_->function == other.impl_->function && impl_->file == other.impl_->file &&
          impl_->line == other.impl_->line;
}

std::string ErrorLocation::asString() const
{
   std::ostringstream os;
   os << *this;
   return os.str();
}

std::ostream& operator<<(std::ostream& os, const ErrorLocation& location)
{
   os << location.getFunction() << " " << location.getFile() << ":" << location.getLine();
   return os;
}

// ---------------------------------------------------------------- error

struct Error::Impl
{
   Impl() = default;
   Impl(int code, std::string name, std::string message, const Error& cause,
        const ErrorLocation& location)
      : code(code), name(std::move(name)), message(std::move(message)), cause(cause),
        location(location)
   {}

   int code = 0;
   std::string name;
   std::string message;
   Properties properties;
   // Every record holds another Error, so creating records eagerly for empty Errors would nest
   // without end.
   Error cause;
   ErrorLocation location;
   bool expected = false;
};

Error::Error(std::string name, int code, const ErrorLocation& location)
   : impl_(std::make_shared<Impl>(code, std::move(name), std::string(), Success(), location))
{}

Error::Error(std::string name, int code, const Error& cause, const ErrorLocation& location)
   : impl_(std::make_shared<Impl>(code, std::move(name), std::string(), cause, location))
{}

Error::Error(std::string name, int code, std::string message, const ErrorLocation& location)
   : impl_(std::make_shared<Impl>(code, std::move(name), std::move(message), Success(), location))
{}

Error::Error(std::string name, int code, std::string message, const Error& cause,
             const ErrorLocation& location)
   : impl_(std::make_shared<Impl>(code, std::move(name), std::move(message), cause, location))
{}

// Name, code and text all come from the error code: its category name, its value and its own
// message. The overloads with a message argument replace only the text.
Error::Error(const boost::system::error_code& ec, const ErrorLocation& location)
   : impl_(
        std::make_shared<Impl>(ec.value(), ec.category().name(), ec.message(), Success(), location))
{}

Error::Error(const boost::system::error_code& ec, std::string message,
             const ErrorLocation& location)
   : impl_(std::make_shared<Impl>(ec.value(), ec.category().name(), std::move(message), Success(),
                                  location))
{}

Error::Error(const boost::system::error_code& ec, const Error& cause, const ErrorLocation& location)
   : impl_(std::make_shared<Impl>(ec.value(), ec.category().name(), ec.message(), cause, location))
{}

Error::Error(const boost::system::error_code& ec, std::string message, const Error& cause,
             const ErrorLocation& location)
   : impl_(std::make_shared<Impl>(ec.value(), ec.category().name(), std::move(message), cause,
                                  location))
{}

bool Error::isErrorCode() const
{
   // Reads impl_ without a null check, so a record must exist before this is called.
   return impl_->code != 0;
}

Error::Impl& Error::impl() const
{
   // Creates the record even from const getters, since they return references that need something
   // to refer to.
   if (!impl_)
      impl_ = std::make_shared<Impl>();
   return *impl_;
}

void Error::copyOnWrite()
{
   // A sole owner may write in place, and with no record there is nothing to detach from; impl()
   // creates one afterwards.
   if (!impl_ || impl_.use_count() == 1)
      return;
   auto copy = std::make_shared<Impl>(impl_->code, impl_->name, impl_->message, impl_->cause,
                                      impl_->location);
   // The constructor does not take these two fields, so they are copied by hand. A field added to
   // Impl needs the same, or it is lost on the first write to a shared error.
   copy->properties = impl_->properties;
   copy->expected = impl_->expected;
   impl_ = std::move(copy);
}

bool Error::isExpected() const
{
   // Tests the pointer itself, so asking an empty Error allocates nothing.
   return impl_ && impl_->expected;
}

int Error::getCode() const
{
   return impl().code;
}

const std::string& Error::getName() const
{
   return impl().name;
}

const std::string& Error::getMessage() const
{
   return impl().message;
}

const Error& Error::getCause() const
{
   return impl().cause;
}

const ErrorLocation& Error::getLocation() const
{
   return impl().location;
}

const Error::Properties& Error::getProperties() const
{
   return impl().properties;
}

std::string Error::getProperty(const std::string& name) const
{
   // The first match wins, and an absent property looks the same as one with an empty value.
   for (const Property& property : impl().properties)
   {
      if (property.first == name)
         return property.second;
   }
   return std::string();
}

namespace {

std::string classicNumber(long value)
{
   std::ostringstream os;
   // A global locale with digit grouping could turn 1234 into "1,234"; the classic one keeps
   // property values plain.
   os.imbue(std::locale::classic());
   os << value;
   return os.str();
}

} // anonymous namespace

std::string Error::getSummary() const
{
   std::ostringstream os;
   os << getName() << " error " << getCode() << " (" << getMessage() << ")";
   return os.str();
}

std::string Error::asString() const
{
   std::ostringstream first;
   first << getSummary();
   const Properties& properties = getProperties();
   if (!properties.empty())
   {
      first << " [";
      for (std::size_t i = 0; i < properties.size(); ++i)
      {
         if (i > 0)
            first << ", ";
         first << properties[i].first << ": " << properties[i].second;
      }
      first << "]";
   }

   // Semicolons in the content become spaces before the section marks are added, so a ';' in the
   // result only separates sections. With code 3 and message "a;b", an error named "E" starts "E
   // error 3 (a b); OCCURRED AT ".
   std::string text = log::cleanDelimiters(first.str());
   text += "; OCCURRED AT ";
   text += log::cleanDelimiters(getLocation().asString());

   const Error& cause = getCause();
   if (cause.isError())
   {
      text += "; CAUSED BY: ";
      // The cause's text is already cleaned; cleaning it again would wipe out its own section
      // marks.
      text += cause.asString();
   }
   return text;
}

void Error::addProperty(const std::string& name, const std::string& value)
{
   copyOnWrite();
   // Appends even when the name is already present; getProperty() then still returns the earlier
   // value.
   impl().properties.emplace_back(name, value);
}

void Error::addProperty(const std::string& name, int value)
{
   addProperty(name, classicNumber(value));
}

void Error::addOrUpdateProperty(const std::string& name, const std::string& value)
{
   copyOnWrite();
   // Changes only the first property of that name, the one getProperty() finds, and keeps its
   // position.
   for (Property& property : impl().properties)
   {
      if (property.first == name)
      {
         property.second = value;
         return;
      }
   }
   impl().properties.emplace_back(name, value);
}

void Error::addOrUpdateProperty(const std::string& name, int value)
{
   addOrUpdateProperty(name, classicNumber(value));
}

void Error::setExpected()
{
   impl().expected = true;
}

bool Error::operator==(const Error& other) const
{
   const bool thisError = isError();
   const bool otherError = other.isError();
   // Two non-errors are equal, and an error never equals a non-error. Two errors are compared by
   // code and name only, so message, properties, cause and location may differ.
   if (!thisError || !otherError)
      return thisError == otherError;
   return impl_->code == other.impl_->code && impl_->name == other.impl_->name;
}

bool Error::operator==(const boost::system::error_code& ec) const
{
   // Without an error, any error code of value 0 matches, whatever its category.
   if (!isError())
      return ec.value() == 0;
   return impl_->code == ec.value() && impl_->name == ec.category().name();
}

std::ostream& operator<<(std::ostream& os, const Error& error)
{
   os << error.asString();
   return os;
}

std::string errorMessage(const Error& error)
{
   // Falls back from the message to the "category" property and then to the name.
   if (!error.getMessage().empty())
      return error.getMessage();
   std::string category = error.getProperty("category");
   if (!category.empty())
      return category;
   return error.getName();
}

std::string errorDescription(const Error& error)
{
   // A "description" property takes precedence over everything errorMessage() would choose.
   std::string description = error.getProperty("description");
   if (!description.empty())
      return description;
   return errorMessage(error);
}

namespace log {

std::string cleanDelimiters(const std::string& text)
{
   std::string result(text);
   std::replace(result.begin(), result.end(), ';', ' ');
   return result;
}

} // namespace log

} // namespace core
} // namespace tavrind
