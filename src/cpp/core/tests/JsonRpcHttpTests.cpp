/*
 * Checks how JSON-RPC requests and responses travel over HTTP: what setJsonRpcResponse,
 * setErrorResponse and parseJsonRpcRequestForMethod leave in an http::Response. The tests share no
 * state, since each builds its own request and response objects. Failures are expected in the JSON
 * body while the HTTP status stays 200, so the tests read the body to tell errors from results.
 */
#include <core/json/JsonRpc.hpp>

#include <string>

#include <gtest/gtest.h>

#include <core/http/Response.hpp>

#include <test_support/LogCapture.hpp>

#include "InflateTestSupport.hpp"

namespace tavrind {
namespace core {
namespace json {
namespace {

// Uses EXPECT_TRUE because the ASSERT macros return without a value and do not compile in a
// function that returns one. A body that does not parse marks the test as failed, and the caller
// goes on with the object as it stands.
Object bodyObject(const http::Response& response)
{
   Object object;
   EXPECT_TRUE(parseObjectText(response.body(), &object)) << response.body();
   return object;
}

TEST(JsonRpcHttp, ResponsesBecomeUncachedJsonBodies)
{
   JsonRpcResponse jsonRpcResponse;
   http::Response response;
   setJsonRpcResponse(jsonRpcResponse, &response);
   EXPECT_EQ(200, response.statusCode());
   EXPECT_EQ("application/json", response.headerValue("Content-Type"));
   EXPECT_EQ("no-cache", response.headerValue("Pragma"));
   EXPECT_EQ("{\"result\":null}", response.body());
   EXPECT_EQ(std::to_string(response.body().size()), response.headerValue("Content-Length"));

   http::Response typed;
   typed.setContentType("text/plain");
   setJsonRpcResponse(jsonRpcResponse, &typed);
   EXPECT_EQ("text/plain", typed.headerValue("Content-Type"));

   // The encoding must be set before the call, because the call fills the body according to it. No
   // pTrailing is passed, so bytes after the end of the gzip stream fail the check too.
   http::Response compressed;
   compressed.setContentEncoding("gzip");
   setJsonRpcResponse(jsonRpcResponse, &compressed);
   std::string inflated;
   ASSERT_TRUE(test::inflateStream(compressed.body(), test::Framing::Gzip, &inflated));
   EXPECT_EQ("{\"result\":null}", inflated);
}

TEST(JsonRpcHttp, RequestsForTheExpectedMethodParse)
{
   JsonRpcRequest request;
   http::Response response;
   EXPECT_TRUE(parseJsonRpcRequestForMethod("{\"method\":\"run\",\"params\":[1]}", "run", &request,
                                            &response));
   EXPECT_EQ("run", request.method);
   EXPECT_EQ("[1]", request.params.write());
   // A request that is accepted leaves the response body empty for the method's own answer.
   EXPECT_EQ("", response.body());
}

TEST(JsonRpcHttp, OtherMethodsAndBadTextAreAnsweredWithJsonRpcErrors)
{
   struct Case
   {
      const char* input;
      int code;
      const char* logged;
   };
   const Case cases[] = {
      {"{\"method\":\"other\"}", MethodNotFound, "[method: other]"},
      {"not json", InvalidRequest, "jsonrpc"},
   };
   for (const Case& c : cases)
   {
      // The capture lives for one turn of the loop, so the count of one line below belongs to this
      // case alone.
      test::ScopedLogCapture capture(log::LogLevel::ERROR);
      JsonRpcRequest request;
      http::Response response;
      EXPECT_FALSE(parseJsonRpcRequestForMethod(c.input, "run", &request, &response)) << c.input;
      EXPECT_EQ(200, response.statusCode()) << c.input;
      EXPECT_EQ("application/json", response.headerValue("Content-Type")) << c.input;
      Object body = bodyObject(response);
      ASSERT_TRUE(body["error"].isObject()) << response.body();
      EXPECT_EQ(c.code, body["error"].getObject()["code"].getInt()) << response.body();
      EXPECT_FALSE(body.hasMember("result")) << response.body();
      ASSERT_EQ(1u, capture.lines().size()) << c.input;
      EXPECT_TRUE(capture.contains(c.logged)) << capture.lines()[0];
   }
}

TEST(JsonRpcHttp, ErrorResponsesIncludePropertiesOnlyWhenAsked)
{
   Error error = systemError(ENOENT, "missing thing", ERROR_LOCATION);
   http::Response with;
   setErrorResponse(error, &with, true);
   http::Response without;
   setErrorResponse(error, &without, false);
   EXPECT_NE(std::string::npos, with.body().find("missing thing"));
   EXPECT_EQ(std::string::npos, without.body().find("missing thing"));
   EXPECT_EQ(200, without.statusCode());
}

} // namespace
} // namespace json
} // namespace core
} // namespace tavrind
