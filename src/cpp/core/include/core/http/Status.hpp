/*
 * Status.hpp
 *
 * HTTP status codes by name: the ones the project sends, reads a reason
 * phrase for, or tests a reply for. Plain constants, usable from any thread.
 */
#ifndef CORE_HTTP_STATUS_HPP
#define CORE_HTTP_STATUS_HPP

namespace tavrind {
namespace core {
namespace http {
namespace status {

enum Code
{
   SwitchingProtocols = 101,
   Ok = 200,
   Created = 201,
   PartialContent = 206,
   MovedPermanently = 301,
   MovedTemporarily = 302,
   SeeOther = 303,
   NotModified = 304,
   TooManyRedirects = 310,
   BadRequest = 400,
   Unauthorized = 401,
   Forbidden = 403,
   NotFound = 404,
   MethodNotAllowed = 405,
   Gone = 410,
   RangeNotSatisfiable = 416,
   InternalServerError = 500,
   NotImplemented = 501,
   BadGateway = 502,
   ServiceUnavailable = 503,
   GatewayTimeout = 504,
};

} // namespace status
} // namespace http
} // namespace core
} // namespace tavrind

#endif
