/*
 * Checks the JSON-RPC layer without HTTP: error codes and messages, parsing of request text, the
 * JSON shapes of a response, the helpers that fill objects, and the adapter from a plain method to
 * an asynchronous one. Most response checks compare the whole written text, so the order of
 * members counts as well as their values. Several tests reuse one request or response on purpose,
 * to show that a later call replaces what an earlier one left.
 */
#include <core/json/JsonRpc.hpp>

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <core/system/Process.hpp>

#include <test_support/AssertionWatch.hpp>
#include <test_support/LogCapture.hpp>

namespace tavrind {
namespace core {
namespace json {
namespace {

// Gives the exact text a response sends, which lets one comparison cover member names, values and
// order.
std::string written(const JsonRpcResponse& response)
{
   std::ostringstream os;
   response.write(os);
   return os.str();
}

TEST(JsonRpcCategory, MessagesAndUnknownCodes)
{
   EXPECT_STREQ("jsonrpc", jsonRpcCategory().name());
   EXPECT_EQ("Parameter missing", jsonRpcCategory().message(ParameterMissing));
   EXPECT_EQ("Launch parameters for launcher session missing and should be resent",
             jsonRpcCategory().message(17));
   EXPECT_EQ("Error occurred during transmission", jsonRpcCategory().message(200));
   // Code 0 converts to false, so it stands for no error.
   EXPECT_FALSE(jsonRpcErrorCode(0));

   Error error(jsonRpcErrorCode(InvalidJson), ERROR_LOCATION);
   EXPECT_EQ("jsonrpc", error.getName());
   EXPECT_EQ(5, error.getCode());
   EXPECT_EQ("Invalid json or unexpected error occurred while parsing", error.getMessage());

   // The known codes have gaps: 17 and 200 have messages above, but 18 and 99 do not. An unknown
   // code still yields a text, with one failed assertion logged as a warning. Both watchers are
   // created anew for each code, so each count starts at zero.
   for (int code : {18, -1, 99})
   {
      test::ScopedLogCapture capture(log::LogLevel::WARNING);
      test::ExpectedAssertions expected;
      EXPECT_EQ("Unknown error type", jsonRpcCategory().message(code));
      EXPECT_EQ(1, expected.count()) << code;
      ASSERT_EQ(1u, capture.lines().size()) << code;
      EXPECT_NE(std::string::npos, capture.lines()[0].find("WARNING ASSERTION FAILED: false"));
   }
}

TEST(JsonRpcRequest, ParsesTheKnownMembers)
{
   JsonRpcRequest request;
   // ASSERT_FALSE means success here, since an Error is true when it holds a failure. The member
   // "other" is not known to the parser and does no harm.
   ASSERT_FALSE(parseJsonRpcRequest(
      "{\"method\":\"m\",\"params\":[1,\"a\"],\"kwparams\":{\"k\":true},\"sourceWnd\":\"w\","
      "\"clientId\":\"c\",\"version\":2,\"clientVersion\":\"1.0\",\"other\":null}",
      &request));
   EXPECT_EQ("m", request.method);
   EXPECT_EQ("[1,\"a\"]", request.params.write());
   EXPECT_EQ("{\"k\":true}", request.kwparams.write());
   EXPECT_EQ("w", request.sourceWnd);
   EXPECT_EQ("c", request.clientId);
   EXPECT_EQ(2.0, request.version);
   EXPECT_EQ("1.0", request.clientVersion);

   // Lenient members: a text version and a numeric client version.
   ASSERT_FALSE(
      parseJsonRpcRequest("{\"method\":\"m\",\"version\":\"1.2\",\"clientVersion\":3}", &request));
   // The request still held 2.0 and "1.0" from the first parse. A member of the wrong type thus
   // resets its field to the default and does not keep the old value.
   EXPECT_EQ(0.0, request.version);
   EXPECT_EQ("", request.clientVersion);

   // A later member of the same name wins.
   ASSERT_FALSE(parseJsonRpcRequest("{\"method\":\"a\",\"method\":\"b\"}", &request));
   EXPECT_EQ("b", request.method);
}

// The cases fall in two groups. Text that is not a complete object, and a method, sourceWnd or
// clientId that is unfit, give InvalidRequest. Only params that is not an array and kwparams that
// is not an object give ParameterTypeMismatch.
TEST(JsonRpcRequest, Errors)
{
   struct Case
   {
      const char* input;
      int code;
   };
   const Case cases[] = {
      {"[1]", InvalidRequest},
      {"{\"method\":", InvalidRequest},
      {"{}", InvalidRequest},
      {"{\"method\":\"\"}", InvalidRequest},
      {"{\"method\":1}", InvalidRequest},
      {"{\"method\":\"m\",\"sourceWnd\":null}", InvalidRequest},
      {"{\"method\":\"m\",\"clientId\":3}", InvalidRequest},
      {"{\"method\":\"m\",\"params\":{}}", ParameterTypeMismatch},
      {"{\"method\":\"m\",\"kwparams\":[]}", ParameterTypeMismatch},
   };
   for (const Case& c : cases)
   {
      JsonRpcRequest request;
      Error error = parseJsonRpcRequest(c.input, &request);
      EXPECT_EQ("jsonrpc", error.getName()) << c.input;
      EXPECT_EQ(c.code, error.getCode()) << c.input;
   }

   // The walk stops at the first bad member; what came before stays set.
   JsonRpcRequest request;
   // Members are taken in text order: clientId is stored, params fails as a number, and method is
   // not reached. A caller must therefore not use the request after an error.
   EXPECT_TRUE(parseJsonRpcRequest("{\"clientId\":\"c\",\"params\":1,\"method\":\"m\"}", &request));
   EXPECT_EQ("c", request.clientId);
   EXPECT_EQ("", request.method);
}

TEST(JsonRpcResponse, Shapes)
{
   JsonRpcResponse response;
   EXPECT_EQ("{\"result\":null}", written(response));

   Error parameterMissing(jsonRpcErrorCode(ParameterMissing), ERROR_LOCATION);
   // An error of the jsonrpc category keeps its own code, 8 here, at the outer level and has a
   // null inner error. The client text passed here does not show up in the output.
   response.setError(parameterMissing, "client", true);
   EXPECT_EQ("{\"error\":{\"code\":8,\"message\":\"Parameter missing\",\"error\":null}}",
             written(response));

   // The same response is used again: setting a handle removes the error, and setting an error
   // below removes the handle.
   response.setAsyncHandle("h1");
   EXPECT_EQ("{\"asyncHandle\":\"h1\"}", written(response));

   response.setError(jsonRpcErrorCode(MethodNotFound), Value("info"));
   EXPECT_EQ("{\"error\":{\"code\":7,\"message\":\"Method not found\",\"client_info\":\"info\","
             "\"error\":null}}",
             written(response));

   Error system("system", 2, "No such file or directory", ErrorLocation());
   system.addProperty("path", "/x");
   // An error of another category is wrapped: the outer code becomes 100 and the original code 2
   // moves into the inner error. The path property stays out because the last argument is false.
   response.setError(system, false);
   EXPECT_EQ("{\"error\":{\"code\":100,\"message\":\"Error occurred while executing method\","
             "\"error\":{\"code\":2,\"category\":\"system\",\"message\":\"No such file or "
             "directory\"}}}",
             written(response));

   JsonRpcResponse success;
   // Even Success is written as an error with outer code 100, so callers must test for failure
   // before they call setError.
   success.setError(Success(), false);
   EXPECT_EQ("{\"error\":{\"code\":100,\"message\":\"Error occurred while executing method\","
             "\"error\":{\"code\":0,\"category\":\"\",\"message\":\"\"}}}",
             written(success));
}

TEST(JsonRpcResponse, GeneralErrorWithLocationClientInfoAndProperties)
{
   Error error("custom", 3, "went wrong", ErrorLocation("void f()", "f.cpp", 12));
   error.addProperty("a", "1");
   error.addProperty("b", "2");
   // Adding "a" again replaces its value, so the output has "a" once, with 3 and not 1.
   error.addProperty("a", "3");

   JsonRpcResponse response;
   Object clientInfo;
   clientInfo["id"] = 4;
   response.setError(error, clientInfo, true);
   EXPECT_EQ("{\"error\":{\"code\":100,\"message\":\"Error occurred while executing method\","
             "\"error\":{\"code\":3,\"category\":\"custom\",\"message\":\"went wrong\","
             "\"location\":\"void f() f.cpp:12\"},\"client_info\":{\"id\":4},"
             "\"properties\":{\"a\":\"3\",\"b\":\"2\"}}}",
             written(response));

   JsonRpcResponse redirected;
   // The same error that wrote properties above does not write them here. The redirect address is
   // the last member of the error object, which rbegin checks.
   redirected.setRedirectError(error, "https://elsewhere/x?y=1");
   Object object = redirected.getObject();
   Object inner = object["error"].getObject();
   EXPECT_FALSE(inner.hasMember("properties"));
   EXPECT_FALSE(inner.hasMember("client_info"));
   EXPECT_EQ("redirect_url", (*inner.rbegin()).getName());
   EXPECT_EQ("https://elsewhere/x?y=1", inner["redirect_url"].getString());
   EXPECT_EQ(1u, object.getSize());
}

TEST(JsonRpcResponse, ProcessErrorAndErrorWithMessage)
{
   system::ProcessResult result;
   EXPECT_EQ(-1, result.exitStatus);
   result.stdErr = "bad things";

   JsonRpcResponse response;
   // The standard error text appears twice, as client_info and as the description property. The
   // inner error also carries the location passed in.
   setProcessError(result, ERROR_LOCATION, &response);
   Object error = response.getObject()["error"].getObject();
   EXPECT_EQ(100, error["code"].getInt());
   EXPECT_EQ("bad things", error["client_info"].getString());
   EXPECT_EQ("{\"description\":\"bad things\"}", error["properties"].write());
   Object inner = error["error"].getObject();
   EXPECT_EQ(131, inner["code"].getInt());
   EXPECT_EQ("system", inner["category"].getString());
   EXPECT_TRUE(inner.hasMember("location"));

   Error withProperty("custom", 1, "the message", ERROR_LOCATION);
   withProperty.addProperty("p", "v");
   // The message of the error becomes client_info. The response still held the process error, so
   // the missing properties member shows that the old ones are gone and that "p" is not written.
   setErrorWithMessage(withProperty, &response);
   error = response.getObject()["error"].getObject();
   EXPECT_EQ("the message", error["client_info"].getString());
   EXPECT_FALSE(error.hasMember("properties"));
}

TEST(JsonRpcHelpers, CopyIfObjectAndParseObjectText)
{
   Object object;
   object["old"] = 1;
   // All three calls fail, on a string, an array and broken text, and the target must still hold
   // its old member afterwards.
   EXPECT_FALSE(copyIfObject(Value("s"), &object));
   EXPECT_FALSE(parseObjectText("[1]", &object));
   EXPECT_FALSE(parseObjectText("{", &object));
   EXPECT_EQ("{\"old\":1}", object.write());

   Value source;
   ASSERT_FALSE(source.parse("{\"a\":{\"b\":1}}"));
   EXPECT_TRUE(copyIfObject(source, &object));
   // Changing the copy must not reach the source, so copyIfObject has to copy the nested values
   // and not share them.
   object["a"] = 2;
   EXPECT_EQ("{\"a\":{\"b\":1}}", source.write());
   // A successful parse replaces the whole object: "a" is gone and only "x" is left.
   EXPECT_TRUE(parseObjectText("{\"x\":null}", &object));
   EXPECT_EQ("{\"x\":null}", object.write());
}

TEST(JsonRpcAdapter, RunsTheMethodAndContinues)
{
   // The method both fills the response and returns an error, so the test can see that the adapter
   // hands on the two together.
   JsonRpcMethod method("ping", [](const JsonRpcRequest& request, JsonRpcResponse* response) {
      EXPECT_EQ("ping", request.method);
      response->setAsyncHandle("done");
      return Error("custom", 4, ERROR_LOCATION);
   });
   JsonRpcAsyncMethod async = makeAsyncMethod(method);
   EXPECT_EQ("ping", std::get<0>(async));
   EXPECT_TRUE(std::get<1>(async));

   JsonRpcRequest request;
   request.method = "ping";
   request.flag = true;
   int calls = 0;
   // The continuation counts its calls through a reference to a local variable. That is sound only
   // because the adapter runs it before returning, which the check right after the call confirms.
   std::get<2>(async)(request, [&](const Error& error, JsonRpcResponse* response) {
      ++calls;
      EXPECT_EQ(4, error.getCode());
      EXPECT_TRUE(response->getFlag());
      EXPECT_EQ("{\"asyncHandle\":\"done\"}", written(*response));
   });
   EXPECT_EQ(1, calls);

   // The second run differs only in the request's flag, which shows that the response takes its
   // flag from the request each time.
   request.flag = false;
   std::get<2>(async)(request, [&](const Error&, JsonRpcResponse* response) {
      ++calls;
      EXPECT_FALSE(response->getFlag());
      EXPECT_FALSE(response->hasCallback());
   });
   EXPECT_EQ(2, calls);
}

} // namespace
} // namespace json
} // namespace core
} // namespace tavrind
