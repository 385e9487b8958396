/*
 * JsonRpc.hpp
 *
 * The JSON-RPC model: the "jsonrpc" error category and its codes (which the
 * job model also uses for its JSON errors), a request record parsed from JSON
 * text, a response object that carries a result, an error or an asynchronous
 * handle, and an adapter that turns a synchronous method into an
 * asynchronous one.
 *
 * The category is one immutable instance created on first use; requests and
 * responses belong to their caller and are used by one thread at a time.
 */
#ifndef CORE_JSON_JSON_RPC_HPP
#define CORE_JSON_JSON_RPC_HPP

#include <functional>
#include <iosfwd>
#include <string>
#include <tuple>
#include <utility>

#include <boost/system/error_code.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

namespace tavrind {
namespace core {
namespace system {
struct ProcessResult;
} // namespace system

namespace http {
class Response;
} // namespace http

namespace json {

enum JsonRpcErrorCode
{
   MethodSucceeded = 0,
   ServiceUnreachable = 1,
   ServiceUnavailable = 2,
   ClientUnauthorized = 3,
   InvalidClientId = 4,
   InvalidJson = 5,
   InvalidRequest = 6,
   MethodNotFound = 7,
   ParameterMissing = 8,
   ParameterTypeMismatch = 9,
   ParameterValueInvalid = 10,
   UnexpectedMethodCall = 11,
   InvalidClientVersion = 12,
   ServerOffline = 13,
   InvalidSession = 14,
   LaunchParametersMissing = 17,
   ProfileSessionLimitReached = 20,
   ExecutionError = 100,
   TransmissionError = 200
};

// "jsonrpc": the texts of the codes above; any other code logs a failed
// assertion and reads "Unknown error type". Code 0 counts as success.
class JsonRpcErrorCategory : public boost::system::error_category
{
public:
   const char* name() const noexcept override;
   std::string message(int code) const override;
};

const boost::system::error_category& jsonRpcCategory();
boost::system::error_code jsonRpcErrorCode(int code);

struct JsonRpcRequest
{
   std::string method;
   Array params;
   Object kwparams;
   std::string sourceWnd;
   std::string clientId;
   double version = 0.0;
   std::string clientVersion;

   // Not read by the parser; the asynchronous adapter copies it into the response.
   bool flag = false;
};

// Parses a request object. Errors are "jsonrpc" ones: 6 for text that is not
// a JSON object, a non-string "method", "sourceWnd" or "clientId" or an empty
// method; 9 for a non-array "params" or a non-object "kwparams"; 5, with the
// property "exception", when parsing throws. Fields set before an error stay
// set.
Error parseJsonRpcRequest(const std::string& input, JsonRpcRequest* request);

class JsonRpcResponse
{
public:
   // A response object holding only "result": null.
   JsonRpcResponse();

   // Only "asyncHandle", with the handle as a string.
   void setAsyncHandle(const std::string& handle);

   // "error": code and message from the code's own category, the client info
   // when it is not null, and "error": null.
   void setError(const boost::system::error_code& code, const Value& clientInfo);

   // A "jsonrpc" error takes the code form above without client info. Any
   // other error becomes code 100 with the error itself (code, category,
   // message, location) inside, the client info when it is not null, and the
   // error's properties when asked for and there are any.
   void setError(const Error& error, const Value& clientInfo, bool includeErrorProperties);
   void setError(const Error& error, bool includeErrorProperties);
   void setError(const Error& error, const char* clientInfo, bool includeErrorProperties);
   void setError(const Error& error, const std::string& clientInfo, bool includeErrorProperties);

   // The error form without client info or properties, with "redirect_url"
   // added to the error object.
   void setRedirectError(const Error& error, const std::string& redirectUrl);

   // A deep copy of the response object.
   Object getObject() const;

   // The response object as compact JSON text.
   void write(std::ostream& out) const;

   void setCallback(const std::function<void()>& callback);
   bool hasCallback() const;

   // Runs the callback when one is set.
   void runCallback();

   bool getFlag() const;
   void setFlag(bool flag);

private:
   Object response_;
   std::function<void()> callback_;
   bool flag_ = false;
};

using JsonRpcFunction = std::function<Error(const JsonRpcRequest&, JsonRpcResponse*)>;
using JsonRpcContinuation = std::function<void(const Error&, JsonRpcResponse*)>;
using JsonRpcAsyncFunction = std::function<void(const JsonRpcRequest&, const JsonRpcContinuation&)>;
using JsonRpcMethod = std::pair<std::string, JsonRpcFunction>;
using JsonRpcAsyncMethod = std::tuple<std::string, bool, JsonRpcAsyncFunction>;

// The system error ENOTRECOVERABLE with the child's standard error as its
// "description", set with that text as client info and properties included.
void setProcessError(const system::ProcessResult& result, const ErrorLocation& location,
                     JsonRpcResponse* response);

// The error set with its message text as client info, without properties.
void setErrorWithMessage(const Error& error, JsonRpcResponse* response);

// A deep copy of value when it is an object; otherwise false and object unchanged.
bool copyIfObject(const Value& value, Object* object);

// Parses text and copies it out when it is an object.
bool parseObjectText(const std::string& text, Object* object);

// An asynchronous function that runs function on a new response (flagged when
// the request is) and passes its result and the response to the continuation.
JsonRpcAsyncFunction makeAsyncFunction(const JsonRpcFunction& function);

// (name, true, the asynchronous form of the function).
JsonRpcAsyncMethod makeAsyncMethod(const JsonRpcMethod& method);

// Writes the response as the uncacheable body of pResponse ("application/json"
// unless a content type is set already; gzip when its encoding says so). A
// body that cannot be written turns pResponse into a 500 page.
void setJsonRpcResponse(const JsonRpcResponse& jsonRpcResponse, http::Response* pResponse);

// Parses input into pRequest and checks that it calls method. Otherwise logs
// the error, answers it as a JSON-RPC error in pResponse's body and returns
// false; the HTTP status stays as it was.
bool parseJsonRpcRequestForMethod(const std::string& input, const std::string& method,
                                  JsonRpcRequest* pRequest, http::Response* pResponse);

// A JSON-RPC error response built from error, written into pResponse.
void setErrorResponse(const Error& error, http::Response* pResponse, bool includeErrorProperties);

} // namespace json
} // namespace core
} // namespace tavrind

#endif
