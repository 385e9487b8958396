/*
 * Writes the sending side of an HTTP request: it checks the target and headers for bytes that
 * would break the message, stores the body, splits the target into path and query, and lists the
 * buffers of the first line. The target is kept whole in uri_, and path and query are cut from it
 * on each call. checkWritable reports the first offending byte as an EINVAL error and changes
 * nothing, so it has to run before the first-line buffers are written out.
 */
#include <core/http/Request.hpp>

#include <cerrno>
#include <iostream>

#include <boost/thread/mutex.hpp>

#include <shared_core/ErrorCategories.hpp>
#include <shared_core/Logger.hpp>

#include <core/StringUtils.hpp>

#include "ExceptionText.hpp"

namespace tavrind {
namespace core {
namespace http {

Request::Request() = default;

Request::~Request() = default;

namespace {

bool isControl(unsigned char c)
{
   return c < 0x20 || c == 0x7f;
}

// The first byte that the test refuses, or npos.
template<typename Refused>
std::string::size_type findRefused(const std::string& text, Refused refused)
{
   for (std::string::size_type i = 0; i < text.size(); ++i)
   {
      // The cast matters where char is signed: byte 0xe9 would be negative, fall below 0x20 and be
      // refused as a control character.
      if (refused(static_cast<unsigned char>(text[i])))
         return i;
   }
   return std::string::npos;
}

std::string describeByte(char c)
{
   if (c == ' ')
      return "a space";
   static const char kHex[] = "0123456789abcdef";
   const unsigned char byte = static_cast<unsigned char>(c);
   // Any byte but a space is taken to be a control character, as the tests in checkWritable
   // ensure: '\n' has high half 0 and low half a, giving 0x0a.
   return std::string("the control character 0x") + kHex[byte >> 4] + kHex[byte & 0xf];
}

} // anonymous namespace

Error Request::checkWritable() const
{
   const std::string refusing = "Refused to send the " + method_ + " request: ";
   // A space would end the target early in the space-separated first line, and a line break would
   // end the line itself.
   const std::string::size_type inTarget =
      findRefused(uri_, [](unsigned char c) { return c == ' ' || isControl(c); });
   if (inTarget != std::string::npos)
   {
      return systemError(EINVAL,
                         refusing + "its target holds " + describeByte(uri_[inTarget]) +
                            " at byte " + std::to_string(inTarget) + ": \"" +
                            string_utils::quoteUntrustedText(uri_) + "\"",
                         ERROR_LOCATION);
   }

   for (const Header& header : headers())
   {
      const std::string::size_type inName = findRefused(header.name, isControl);
      const std::string::size_type inValue =
         findRefused(header.value, [](unsigned char c) { return c != '\t' && isControl(c); });
      if (inName == std::string::npos && inValue == std::string::npos)
         continue;
      // When both are refused the name is reported. The value itself stays out of the message, and
      // uri_ goes in unquoted because the check above has already passed it.
      const bool nameRefused = inName != std::string::npos;
      return systemError(
         EINVAL,
         refusing + "the " + (nameRefused ? "name" : "value") + " of its header \"" +
            string_utils::quoteUntrustedText(header.name) + "\" holds " +
            describeByte(nameRefused ? header.name[inName] : header.value[inValue]) + " (" + uri_ +
            ")",
         ERROR_LOCATION);
   }
   return Success();
}

void Request::setBody(const std::string& body)
{
   body_ = body;
   setContentLength(body_.size());
}

std::string Request::path() const
{
   // Only the first '?' divides: "/files?dir=a?b" gives "/files" here and "dir=a?b" in
   // queryString. Without one, find returns npos and substr keeps the whole target.
   return uri_.substr(0, uri_.find('?'));
}

std::string Request::queryString() const
{
   std::string::size_type question = uri_.find('?');
   return question == std::string::npos ? std::string() : uri_.substr(question + 1);
}

void Request::debugPrintUri(const std::string& label) const
{
   static boost::mutex printMutex;
   try
   {
      runLocked(printMutex, ERROR_LOCATION,
                [&] { std::cerr << label << ": " << uri_ << std::endl; });
   }
   catch (...)
   {
      log::logErrorMessage(currentExceptionDescription(), ERROR_LOCATION);
   }
}

void Request::appendFirstLineBuffers(ConstBuffers& buffers)
{
   // These buffers point into method_ and uri_ without copying, so neither may change until the
   // write is over.
   buffers.push_back(boost::asio::buffer(method_));
   appendSpaceBuffer(buffers);
   buffers.push_back(boost::asio::buffer(uri_));
   appendSpaceBuffer(buffers);
   appendHttpVersionBuffer(buffers);
}

void Request::resetMembers()
{
   method_.clear();
   uri_.clear();
   resetReadingState();
}

std::ostream& operator<<(std::ostream& os, const Request& request)
{
   os << request.method() << " " << request.uri() << " HTTP/" << request.httpVersionMajor() << "."
      << request.httpVersionMinor() << std::endl;
   // The cast picks the operator of the base class; without it this operator would call itself
   // endlessly.
   return os << static_cast<const Message&>(request);
}

} // namespace http
} // namespace core
} // namespace tavrind
