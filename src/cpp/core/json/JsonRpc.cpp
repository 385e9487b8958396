/*
 * Turns JSON-RPC request text into a JsonRpcRequest and builds the JSON object that answers it,
 * down to placing that object in an HTTP response. Failures travel as Error values with codes from
 * a category of their own; a response sends those codes as they are and wraps an error of another
 * category inside ExecutionError. The setters for an error and for an async handle first erase the
 * competing keys, so the last one called decides the reply. On failure
 * parseJsonRpcRequestForMethod has already written the reply, and makeAsyncFunction adapts a
 * synchronous method to the continuation form.
 */
#include <core/json/JsonRpc.hpp>

#include <cerrno>
#include <exception>
#include <ostream>
#include <sstream>

#include <boost/assert.hpp>

#include <shared_core/Logger.hpp>

#include <core/http/Response.hpp>
#include <core/http/Status.hpp>
#include <core/system/Process.hpp>

namespace tavrind {
namespace core {
namespace json {

// ---------------------------------------------------------------- category

const char* JsonRpcErrorCategory::name() const noexcept
{
   return "jsonrpc";
}

std::string JsonRpcErrorCategory::message(int code) const
{
   switch (code)
   {
      case MethodSucceeded:
         return "Method call succeeded";
      case ServiceUnreachable:
         return "Unable to connect to service";
      case ServiceUnavailable:
         return "Service currently unavailable";
      case ClientUnauthorized:
         return "Client unauthorized";
      case InvalidClientId:
         return "Invalid client id";
      case InvalidJson:
         return "Invalid json or unexpected error occurred while parsing";
      case InvalidRequest:
         return "Invalid json-rpc request";
      case MethodNotFound:
         return "Method not found";
      case ParameterMissing:
         return "Parameter missing";
      case ParameterTypeMismatch:
         return "Parameter type mismatch";
      case ParameterValueInvalid:
         return "Parameter value invalid";
      case UnexpectedMethodCall:
         return "Unexpected call to method";
      case InvalidClientVersion:
         return "Invalid client version";
      case ServerOffline:
         return "Server is offline";
      case InvalidSession:
         return "Invalid session";
      case LaunchParametersMissing:
         return "Launch parameters for launcher session missing and should be resent";
      case ProfileSessionLimitReached:
         return "The maximum amount of concurrent session allowed for the user profile has been "
                "reached";
      case ExecutionError:
         return "Error occurred while executing method";
      case TransmissionError:
         return "Error occurred during transmission";
      default:
         // A code without a case stops a build with assertions on; with them off the text below is
         // returned. A new code therefore needs its case here.
         BOOST_ASSERT(false);
         return "Unknown error type";
   }
}

const boost::system::error_category& jsonRpcCategory()
{
   // One object for the whole process, because error codes compare their categories by identity,
   // not by name.
   static const JsonRpcErrorCategory category;
   return category;
}

boost::system::error_code jsonRpcErrorCode(int code)
{
   return boost::system::error_code(code, jsonRpcCategory());
}

// ---------------------------------------------------------------- request

namespace {

// The caller passes the location so that the error names the check that failed and not this
// helper.
Error requestError(int code, const ErrorLocation& location)
{
   return Error(jsonRpcErrorCode(code), location);
}

} // namespace

// Fills the request member by member, so a failure can leave it partly filled. Members with
// unknown names are ignored. Pass a fresh request: a field the text does not mention keeps the
// value it had.
Error parseJsonRpcRequest(const std::string& input, JsonRpcRequest* request)
{
   try
   {
      Value value;
      // Text that does not parse is reported as InvalidRequest, the same as valid JSON that is not
      // an object, such as "[1]".
      if (value.parse(input) || !value.isObject())
         return requestError(InvalidRequest, ERROR_LOCATION);

      for (const Object::Member& member : value.getObject())
      {
         const std::string& name = member.getName();
         const Value field = member.getValue();
         Type type = field.getType();
         if (name == "method")
         {
            if (type != STRING)
               return requestError(InvalidRequest, ERROR_LOCATION);
            request->method = field.getString();
         }
         else if (name == "params")
         {
            // The two parameter containers report a wrong type as ParameterTypeMismatch, while a
            // wrong type for method, sourceWnd or clientId makes the whole request invalid.
            if (type != ARRAY)
               return requestError(ParameterTypeMismatch, ERROR_LOCATION);
            request->params = field.getValue<Array>();
         }
         else if (name == "kwparams")
         {
            if (type != OBJECT)
               return requestError(ParameterTypeMismatch, ERROR_LOCATION);
            request->kwparams = field.getValue<Object>();
         }
         else if (name == "sourceWnd")
         {
            if (type != STRING)
               return requestError(InvalidRequest, ERROR_LOCATION);
            request->sourceWnd = field.getString();
         }
         else if (name == "clientId")
         {
            if (type != STRING)
               return requestError(InvalidRequest, ERROR_LOCATION);
            request->clientId = field.getString();
         }
         else if (name == "version")
         {
            // The version members are lenient: a wrong type does not fail the request but resets
            // the field, so "version": "2" gives 0.0.
            request->version = (type == INTEGER || type == REAL) ? field.getDouble() : 0.0;
         }
         else if (name == "clientVersion")
         {
            request->clientVersion = type == STRING ? field.getString() : std::string();
         }
      }

      // Checked after the loop because members may come in any order; a missing method and an
      // empty one are refused alike.
      if (request->method.empty())
         return requestError(InvalidRequest, ERROR_LOCATION);
      return Success();
   }
   catch (const std::exception& e)
   {
      // InvalidJson is reached only through an exception thrown while parsing or reading the
      // members.
      Error error = requestError(InvalidJson, ERROR_LOCATION);
      error.addProperty("exception", e.what());
      return error;
   }
}

// ---------------------------------------------------------------- response

JsonRpcResponse::JsonRpcResponse()
{
   // A response nobody touches still answers with "result": null.
   response_["result"] = Value();
}

void JsonRpcResponse::setAsyncHandle(const std::string& handle)
{
   response_.erase("result");
   response_.erase("error");
   response_["asyncHandle"] = handle;
}

// Stores the flat form of an error. MethodNotFound, for example, gives its code, the message
// "Method not found" and a null "error" member.
void JsonRpcResponse::setError(const boost::system::error_code& code, const Value& clientInfo)
{
   response_.erase("result");
   response_.erase("asyncHandle");

   Object error;
   error["code"] = code.value();
   error["message"] = code.message();
   if (!clientInfo.isNull())
      error["client_info"] = clientInfo;
   // The key is present in both forms of error: null here, the wrapped error's details in the
   // overload below.
   error["error"] = Value();
   response_["error"] = error;
}

void JsonRpcResponse::setError(const Error& error, const Value& clientInfo,
                               bool includeErrorProperties)
{
   response_.erase("result");
   response_.erase("asyncHandle");

   // The category's own codes speak for themselves: its text, no client info.
   if (error.getName() == jsonRpcCategory().name())
   {
      // Client info and properties are both dropped on this path, even when includeErrorProperties
      // is set.
      setError(jsonRpcErrorCode(error.getCode()), Value());
      return;
   }

   Object outer;
   // The outer code and message are the same for every foreign error; what really happened is in
   // the inner object. A system error 2 arrives as ExecutionError outside and code 2 with its
   // category name inside.
   outer["code"] = static_cast<int>(ExecutionError);
   outer["message"] = jsonRpcCategory().message(ExecutionError);

   Object inner;
   inner["code"] = error.getCode();
   inner["category"] = error.getName();
   inner["message"] = error.getMessage();
   if (error.getLocation().hasLocation())
      inner["location"] = error.getLocation().asString();
   outer["error"] = inner;

   if (!clientInfo.isNull())
      outer["client_info"] = clientInfo;

   if (includeErrorProperties && !error.getProperties().empty())
   {
      Object properties;
      // Properties become members keyed by name, so of two with the same name the later one
      // remains.
      for (const Error::Property& property : error.getProperties())
         properties[property.first] = property.second;
      outer["properties"] = properties;
   }

   response_["error"] = outer;
}

void JsonRpcResponse::setError(const Error& error, bool includeErrorProperties)
{
   setError(error, Value(), includeErrorProperties);
}

void JsonRpcResponse::setError(const Error& error, const char* clientInfo,
                               bool includeErrorProperties)
{
   setError(error, Value(clientInfo), includeErrorProperties);
}

void JsonRpcResponse::setError(const Error& error, const std::string& clientInfo,
                               bool includeErrorProperties)
{
   // An empty text is still a string and not null, so a wrapped error carries client_info even
   // then.
   setError(error, Value(clientInfo), includeErrorProperties);
}

// Works for both forms of error, since it lets setError build the object and then adds the URL
// beside the code and message.
void JsonRpcResponse::setRedirectError(const Error& error, const std::string& redirectUrl)
{
   setError(error, Value(), false);

   Object errorObject;
   // setError has just stored an object under "error", so the read cannot fail.
   static_cast<void>(readObject(response_, "error", errorObject));
   errorObject["redirect_url"] = redirectUrl;
   // The URL was added to the local object only, so it has to be stored back.
   response_["error"] = errorObject;
}

Object JsonRpcResponse::getObject() const
{
   return response_;
}

void JsonRpcResponse::write(std::ostream& out) const
{
   response_.write(out);
}

void JsonRpcResponse::setCallback(const std::function<void()>& callback)
{
   callback_ = callback;
}

bool JsonRpcResponse::hasCallback() const
{
   return static_cast<bool>(callback_);
}

// Does nothing without a callback. The callback is kept afterwards, so a second call runs it
// again.
void JsonRpcResponse::runCallback()
{
   if (callback_)
      callback_();
}

bool JsonRpcResponse::getFlag() const
{
   return flag_;
}

void JsonRpcResponse::setFlag(bool flag)
{
   flag_ = flag;
}

// ---------------------------------------------------------------- helpers

void setProcessError(const system::ProcessResult& result, const ErrorLocation& location,
                     JsonRpcResponse* response)
{
   // The exit status is not examined: the caller has already decided that the process failed. Its
   // standard error serves both as the error's text and as the client info.
   Error error = systemError(ENOTRECOVERABLE, result.stdErr, location);
   response->setError(error, Value(result.stdErr), true);
}

void setErrorWithMessage(const Error& error, JsonRpcResponse* response)
{
   response->setError(error, Value(errorMessage(error)), false);
}

// On false the target object is left untouched.
bool copyIfObject(const Value& value, Object* object)
{
   if (value.getType() != OBJECT)
      return false;
   *object = value.getValue<Object>();
   return true;
}

bool parseObjectText(const std::string& text, Object* object)
{
   Value value;
   // Unparsable text and JSON of another type both give false, without telling them apart.
   if (value.parse(text))
      return false;
   return copyIfObject(value, object);
}

// The wrapper runs the function and then the continuation before it returns. The response lives on
// its stack, so the continuation must not keep the pointer.
JsonRpcAsyncFunction makeAsyncFunction(const JsonRpcFunction& function)
{
   return [function](const JsonRpcRequest& request, const JsonRpcContinuation& continuation) {
      JsonRpcResponse response;
      if (request.flag)
         response.setFlag(true);
      // The flag is copied before this call, so the function sees it and may still change it. The
      // continuation runs whether or not the function failed.
      Error error = function(request, &response);
      continuation(error, &response);
   };
}

JsonRpcAsyncMethod makeAsyncMethod(const JsonRpcMethod& method)
{
   return JsonRpcAsyncMethod(method.first, true, makeAsyncFunction(method.second));
}

void setJsonRpcResponse(const JsonRpcResponse& jsonRpcResponse, http::Response* pResponse)
{
   pResponse->setNoCacheHeaders();
   // A content type the caller has already chosen is kept.
   if (pResponse->contentType().empty())
      pResponse->setContentType("application/json");

   std::ostringstream text;
   jsonRpcResponse.write(text);
   std::istringstream body(text.str());
   Error error = pResponse->setBody(body, http::NullOutputFilter(), 128, false);
   if (error)
   {
      log::logError(error, ERROR_LOCATION);
      // A body that cannot be set turns the reply into an HTTP error; JSON-RPC errors themselves
      // travel inside the body.
      pResponse->setError(http::status::InternalServerError, error.getMessage());
   }
}

// True means the caller should go on with the request. False means pResponse already holds the
// error reply, though pRequest may be filled.
bool parseJsonRpcRequestForMethod(const std::string& input, const std::string& method,
                                  JsonRpcRequest* pRequest, http::Response* pResponse)
{
   Error error = parseJsonRpcRequest(input, pRequest);
   if (error)
   {
      log::logError(error, ERROR_LOCATION);
      setErrorResponse(error, pResponse, false);
      return false;
   }
   if (pRequest->method != method)
   {
      Error notFound(jsonRpcErrorCode(MethodNotFound), ERROR_LOCATION);
      // The refused name reaches the log only; the reply carries just the code and its text.
      notFound.addProperty("method", pRequest->method);
      log::logError(notFound, ERROR_LOCATION);
      setErrorResponse(notFound, pResponse, false);
      return false;
   }
   return true;
}

// Replaces the handling of a result altogether: a new response is built from the error alone and
// written out.
void setErrorResponse(const Error& error, http::Response* pResponse, bool includeErrorProperties)
{
   JsonRpcResponse jsonRpcResponse;
   jsonRpcResponse.setError(error, includeErrorProperties);
   setJsonRpcResponse(jsonRpcResponse, pResponse);
}

} // namespace json
} // namespace core
} // namespace tavrind
