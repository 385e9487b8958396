#include <core/http/Request.hpp>

#include <iostream>

#include <boost/thread/mutex.hpp>

#include <shared_core/ErrorCategories.hpp>
#include <shared_core/Logger.hpp>

#include "ExceptionText.hpp"

namespace tavrind {
namespace core {
namespace http {

Request::Request() = default;

Request::~Request() = default;

void Request::setBody(const std::string& body)
{
   body_ = body;
   setContentLength(body_.size());
}

std::string Request::path() const
{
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
   return os << static_cast<const Message&>(request);
}

} // namespace http
} // namespace core
} // namespace tavrind
