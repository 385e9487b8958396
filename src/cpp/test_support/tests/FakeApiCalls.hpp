/*
 * FakeApiCalls.hpp
 *
 * Requests to the fake Kubernetes API server for its own tests, made with
 * curl (a client written apart from this project): single calls, streams
 * read in a thread, and small readers of the JSON answers. Any test thread.
 */
#ifndef TEST_SUPPORT_TESTS_FAKE_API_CALLS_HPP
#define TEST_SUPPORT_TESTS_FAKE_API_CALLS_HPP

#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/json/Json.hpp>
#include <test_support/ParsedJson.hpp>
#include <test_support/RunProgram.hpp>
#include <test_support/kubernetes/FakeKubernetesApi.hpp>

#define REQUIRE_CURL()                                                                             \
   if (!haveProgram("curl"))                                                                       \
   GTEST_SKIP() << "curl is not installed (scripts/install-deps)"

namespace tavrind {
namespace test {
namespace kubernetes {

struct Answer
{
   int status = 0;
   std::string body;
   int curlExit = -1;
};

// One request with curl and the fake's token (or the one given).
inline Answer call(FakeKubernetesApi& fake, const std::string& method, const std::string& path,
                   const std::string& body = "", const std::string& token = "")
{
   std::vector<std::string> arguments = {"--silent",
                                         "--max-time",
                                         "20",
                                         "--request",
                                         method,
                                         "--header",
                                         "Authorization: Bearer " +
                                            (token.empty() ? fake.options().token : token),
                                         "--header",
                                         "Content-Type: application/json",
                                         "--write-out",
                                         "\n%{http_code}"};
   if (!body.empty())
      arguments.insert(arguments.end(), {"--data-binary", body});
   arguments.push_back(fake.apiUrl() + path);
   ProgramResult result = runProgram("curl", arguments, std::chrono::seconds(30));
   Answer answer;
   answer.curlExit = result.exitCode;
   size_t split = result.out.rfind('\n');
   if (split != std::string::npos)
   {
      answer.body = result.out.substr(0, split);
      answer.status = std::atoi(result.out.c_str() + split + 1);
   }
   return answer;
}

// The value at a JSON pointer as text (strings bare, others as JSON), or
// "<missing>".
inline std::string text(const core::json::Object& object, const std::string& pointer)
{
   std::string rest = pointer.substr(1);
   core::json::Value current = object;
   size_t start = 0;
   while (start <= rest.size())
   {
      size_t end = rest.find('/', start);
      std::string part =
         rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (current.isObject())
      {
         core::json::Object node = current.getObject();
         auto found = node.find(part);
         if (found == node.end())
            return "<missing>";
         current = found->getValue();
      }
      else if (current.isArray())
         current = current.getArray().getValueAt(static_cast<unsigned>(std::stoul(part)));
      else
         return "<missing>";
      if (end == std::string::npos)
         break;
      start = end + 1;
   }
   if (current.isString())
      return current.getString();
   return current.write();
}

inline std::vector<std::string> itemNames(const core::json::Object& list)
{
   std::vector<std::string> names;
   core::json::Object copy = list;
   core::json::Array items = copy["items"].getArray();
   for (unsigned i = 0; i < items.getSize(); ++i)
      names.push_back(text(items.getValueAt(i).getObject(), "/metadata/name"));
   return names;
}

// Runs curl on a watch or log stream in a thread and collects what it printed.
class StreamReader
{
public:
   StreamReader(FakeKubernetesApi& fake, const std::string& path)
      : thread_([this, &fake, path] {
           result_ =
              runProgram("curl",
                         {"--silent", "--no-buffer", "--max-time", "20", "--header",
                          "Authorization: Bearer " + fake.options().token, fake.apiUrl() + path},
                         std::chrono::seconds(30));
        })
   {}
   ProgramResult finish()
   {
      thread_.join();
      return result_;
   }

private:
   ProgramResult result_;
   std::thread thread_;
};

inline std::vector<std::string> lines(const std::string& text)
{
   std::vector<std::string> result;
   std::stringstream stream(text);
   std::string line;
   while (std::getline(stream, line))
      result.push_back(line);
   return result;
}

// One line per watch event of the pod: type, phase, exit code (when its
// first container has ended), "deleting" and the grace period when it
// carries a deletionTimestamp, and "tracked" while it holds the job
// controller's finalizer.
inline std::vector<std::string> podEvents(const std::vector<std::string>& events,
                                          const std::string& pod)
{
   std::vector<std::string> seen;
   for (const std::string& line : events)
   {
      const core::json::Object event = parseObject(line);
      if (text(event, "/object/metadata/name") != pod)
         continue;
      const std::string code =
         text(event, "/object/status/containerStatuses/0/state/terminated/exitCode");
      const bool deleting = text(event, "/object/metadata/deletionTimestamp") != "<missing>";
      const bool tracked =
         text(event, "/object/metadata/finalizers").find("\"batch.kubernetes.io/job-tracking\"") !=
         std::string::npos;
      seen.push_back(text(event, "/type") + " " + text(event, "/object/status/phase") +
                     (code == "<missing>" ? "" : " " + code) +
                     (deleting
                         ? " deleting " + text(event, "/object/metadata/deletionGracePeriodSeconds")
                         : "") +
                     (tracked ? " tracked" : ""));
   }
   return seen;
}

} // namespace kubernetes
} // namespace test
} // namespace tavrind

#endif
