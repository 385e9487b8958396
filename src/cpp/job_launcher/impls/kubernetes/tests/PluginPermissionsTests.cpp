/*
 * The Role in README.md grants every request the plugin makes: a session
 * of the program (submission, watches, standard input, a Service, job
 * control, output, resource use, the network, cluster information, a lost
 * answer settled by the label) and the Api's clean-up of a creation of
 * unknown outcome are recorded by the fake API server, each request is
 * mapped to the verb and resource Kubernetes authorises it as, and each
 * must be granted by the Role (or, for a cluster-wide resource, by the
 * ClusterRole) as the README has them, so that the two cannot drift apart.
 */
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <gtest/gtest.h>

#include <test_support/http/Reply.hpp>

#include "ApiFixture.hpp"
#include "PluginProcessFixture.hpp"

namespace tavrind {
namespace test {
namespace {

using kubernetes::Resource;

// What Kubernetes authorises a request as.
struct Authorisation
{
   std::string verb;
   std::string apiGroup; // "" for the core group
   std::string resource; // with its subresource: "pods/exec"
   bool namespaced;
};

// One grant of a rule: `clusterWide` for a ClusterRole's.
typedef std::tuple<bool, std::string, std::string, std::string>
   Grant; // clusterWide, group, resource, verb

std::vector<std::string> bracketList(const std::string& line)
{
   std::vector<std::string> items;
   const std::string::size_type open = line.find('[');
   const std::string::size_type close = line.rfind(']');
   if (open == std::string::npos || close == std::string::npos || close < open)
      return items;
   std::vector<std::string> pieces;
   const std::string inner = line.substr(open + 1, close - open - 1);
   boost::algorithm::split(pieces, inner, [](char c) { return c == ','; });
   for (std::string piece : pieces)
   {
      boost::algorithm::trim(piece);
      if (piece.size() >= 2 && piece.front() == '"' && piece.back() == '"')
         piece = piece.substr(1, piece.size() - 2);
      if (!piece.empty() || inner.find("\"\"") != std::string::npos)
         items.push_back(piece);
   }
   return items;
}

// The rules of the Role and ClusterRole documents in the README's text.
std::set<Grant> readmeGrants(const std::string& text)
{
   std::set<Grant> grants;
   std::istringstream lines(text);
   std::string line;
   std::string kind;
   std::vector<std::string> groups, resources;
   while (std::getline(lines, line))
   {
      std::string trimmed = boost::algorithm::trim_copy(line);
      // Each document of the README's blocks starts with its apiVersion.
      if (trimmed == "---" || trimmed.rfind("apiVersion:", 0) == 0)
      {
         kind.clear();
         continue;
      }
      if (trimmed.rfind("kind: ", 0) == 0 && kind.empty())
         kind = trimmed.substr(6);
      if (kind != "Role" && kind != "ClusterRole")
         continue;
      if (trimmed.rfind("- apiGroups:", 0) == 0)
      {
         groups = bracketList(trimmed);
         resources.clear();
      }
      else if (trimmed.rfind("resources:", 0) == 0)
         resources = bracketList(trimmed);
      else if (trimmed.rfind("verbs:", 0) == 0)
      {
         for (const std::string& group : groups)
            for (const std::string& resource : resources)
               for (const std::string& verb : bracketList(trimmed))
                  grants.insert(Grant(kind == "ClusterRole", group, resource, verb));
      }
   }
   return grants;
}

std::string queryValueOf(const std::string& target, const std::string& name)
{
   const std::string::size_type query = target.find('?');
   if (query == std::string::npos)
      return std::string();
   std::vector<std::string> pairs;
   const std::string text = target.substr(query + 1);
   boost::algorithm::split(pairs, text, [](char c) { return c == '&'; });
   for (const std::string& pair : pairs)
   {
      if (pair.compare(0, name.size() + 1, name + "=") == 0)
         return pair.substr(name.size() + 1);
   }
   return std::string();
}

// The table from a request to its authorisation, as the API server's
// request-info resolver has it: /api/v1/... is the core group,
// /apis/<group>/<version>/... another; a path with "namespaces/<ns>/" is
// namespaced; a name after the resource makes it a single object, a
// segment after the name a subresource. False for a path that is none of
// these (discovery), which needs no grant of the Role.
bool authorisationOf(const http::RecordedRequest& request, std::vector<Authorisation>* pOut)
{
   std::string path = request.target.substr(0, request.target.find('?'));
   std::vector<std::string> segments;
   boost::algorithm::split(segments, path, [](char c) { return c == '/'; });
   segments.erase(segments.begin()); // before the first "/"
   std::size_t at = 0;
   std::string group;
   if (segments.size() >= 2 && segments[0] == "api")
      at = 2;
   else if (segments.size() >= 3 && segments[0] == "apis")
   {
      group = segments[1];
      at = 3;
   }
   else
      return false;
   bool namespaced = false;
   if (segments.size() > at + 2 && segments[at] == "namespaces")
   {
      namespaced = true;
      at += 2;
   }
   if (segments.size() <= at)
      return false;
   std::string resource = segments[at];
   const bool named = segments.size() > at + 1;
   if (segments.size() > at + 2)
      resource += "/" + segments[at + 2];

   std::vector<std::string> verbs;
   const std::string& method = request.method;
   if (method == "GET" && (resource == "pods/exec" || resource == "pods/attach"))
      verbs = {"get", "create"}; // websocket upgrades: older servers check get, newer create
   else if (method == "GET")
      verbs = {named ? "get"
                     : (queryValueOf(request.target, "watch") == "true" ? "watch" : "list")};
   else if (method == "POST")
      verbs = {"create"};
   else if (method == "PUT")
      verbs = {"update"};
   else if (method == "PATCH")
      verbs = {"patch"};
   else if (method == "DELETE")
      verbs = {named ? "delete" : "deletecollection"};
   else
      verbs = {method};
   for (const std::string& verb : verbs)
      pOut->push_back(Authorisation{verb, group, resource, namespaced});
   return true;
}

bool granted(const std::set<Grant>& grants, const Authorisation& needed)
{
   // A Role grants in its namespace only; the ClusterRole, bound cluster
   // wide, grants everywhere.
   if (needed.namespaced &&
       grants.count(Grant(false, needed.apiGroup, needed.resource, needed.verb)))
      return true;
   return grants.count(Grant(true, needed.apiGroup, needed.resource, needed.verb)) > 0;
}

std::string readmeText()
{
   std::ifstream file(TAVRIND_README_FILE);
   std::stringstream text;
   text << file.rdbuf();
   return text.str();
}

// A job of the session, followed until it runs.
std::string runningJobOf(PluginProcess& plugin, uint64_t requestId, const std::string& fields)
{
   const std::string id = plugin.submit(requestId, fields)["id"].getString();
   plugin.putPod(id + "-p1", id, "Running");
   core::json::Object status;
   EXPECT_TRUE(plugin.takeStatus(id, "Running", &status)) << plugin.stderrText();
   return id;
}

core::json::Object answerOf(PluginProcess& plugin, core::json::Object request, uint64_t requestId)
{
   EXPECT_TRUE(plugin.send(request));
   core::json::Object answer;
   EXPECT_TRUE(plugin.takeAnswer(requestId, &answer)) << plugin.stderrText();
   return answer;
}

// Every request of a session of the program.
std::vector<http::RecordedRequest> sessionRequests()
{
   PluginProcess plugin;
   plugin.cluster.put(Resource::Nodes, kubernetes::nodeObject("node-1", "127.0.0.1"));
   plugin.startAndBootstrap();
   plugin.subscribeToStatuses(2);
   const std::string id = runningJobOf(plugin, 3, kJob);
   const std::string pod = id + "-p1";
   const std::string served =
      runningJobOf(plugin, 4,
                   "\"command\":\"serve\",\"stdin\":\"input\",\"container\":{\"image\":\"ubuntu\"},"
                   "\"exposedPorts\":[{\"targetPort\":8080,\"protocol\":\"TCP\"}]");
   EXPECT_TRUE(plugin.launcher.waitForStderr("Successfully created service for job: " + served))
      << plugin.stderrText();

   // Resource use and output of the running job, job control through
   // exec, then the network and cluster information.
   plugin.cluster.put(Resource::PodMetrics,
                      kubernetes::podMetricsObject(pod, "1500000n", "262144Ki", "1s"));
   core::json::Object usage =
      plugin.jobRequest(message::kResourceUtilizationRequest, plugin.nextRequestId(), id);
   usage["cancel"] = false;
   EXPECT_TRUE(plugin.send(usage));
   EXPECT_TRUE(
      eventually([&] { return requestCount(plugin.cluster, "GET", "metrics.k8s.io") > 0; }));
   plugin.cluster.appendPodLog(pod, "out\n");
   plugin.requestOutput(id);
   EXPECT_TRUE(plugin.cluster.waitForLogFollowers(pod, 1)) << plugin.stderrText();
   core::json::Object control = plugin.jobRequest(message::kJobControlRequest, 5, id);
   control["operation"] = 0;
   answerOf(plugin, control, 5);
   const uint64_t networkId = plugin.nextRequestId();
   answerOf(plugin, plugin.jobRequest(message::kJobNetworkRequest, networkId, served), networkId);
   const uint64_t infoId = plugin.nextRequestId();
   answerOf(plugin, plugin.request(message::kClusterInfoRequest, infoId), infoId);

   // A lost answer settled by the label, then kill, which deletes by name:
   // here of a job whose Job someone deleted without its pod, which the
   // plugin deletes itself then.
   plugin.cluster.resetAfterCreate(Resource::Jobs);
   EXPECT_FALSE(plugin.submit(plugin.nextRequestId(), kJob)["id"].getString().empty());
   EXPECT_TRUE(plugin.cluster.remove(Resource::Jobs, served, "Orphan"));
   core::json::Object kill = plugin.jobRequest(message::kJobControlRequest, 90, served);
   kill["operation"] = 3;
   answerOf(plugin, kill, 90);
   plugin.terminate();
   return plugin.cluster.server().requests();
}

// The clean-up of a creation whose look-ups all failed, and of a second
// copy, from the Api with short look-up windows.
std::vector<http::RecordedRequest> cleanUpRequests()
{
   std::vector<http::RecordedRequest> requests;
   for (int copies : {1, 2})
   {
      ApiFixture fixture;
      EXPECT_FALSE(fixture.start());
      if (copies == 1)
         fixture.cluster.failFor("GET", "labelSelector=submission-id", 500,
                                 std::chrono::seconds(20));
      kubernetes::FakeKubernetesApi::CreationScript script;
      script.copies = copies;
      script.answer = [](const core::json::Object&) {
         return http::Reply().end(http::Ending::Reset);
      };
      fixture.cluster.scriptCreations(Resource::Jobs, script);
      fixture.submit(runnableJob());
      EXPECT_TRUE(eventually([&] {
         return requestCount(fixture.cluster, "DELETE", copies == 1 ? "labelSelector" : "/jobs/") >
                0;
      }));
      fixture.communicator->drain();
      for (const http::RecordedRequest& request : fixture.cluster.server().requests())
         requests.push_back(request);
   }
   return requests;
}

TEST(PluginPermissionsTest, TheReadmesRoleGrantsEveryRequestThePluginMakes)
{
   const std::set<Grant> grants = readmeGrants(readmeText());
   ASSERT_FALSE(grants.empty()) << "no Role found in " << TAVRIND_README_FILE;

   std::vector<http::RecordedRequest> requests = sessionRequests();
   for (const http::RecordedRequest& request : cleanUpRequests())
      requests.push_back(request);

   std::set<std::string> seen;
   for (const http::RecordedRequest& request : requests)
   {
      std::vector<Authorisation> needed;
      if (!authorisationOf(request, &needed))
         continue;
      for (const Authorisation& authorisation : needed)
      {
         const std::string text =
            authorisation.verb + " " +
            (authorisation.apiGroup.empty() ? "core" : authorisation.apiGroup) + "/" +
            authorisation.resource;
         seen.insert(text);
         EXPECT_TRUE(granted(grants, authorisation))
            << request.method << " " << request.target << " needs " << text
            << (authorisation.namespaced ? " in the namespace" : " cluster-wide");
      }
   }
   // The session did reach what the grants are for.
   for (const char* expected :
        {"create batch/jobs", "list batch/jobs", "deletecollection batch/jobs", "delete batch/jobs",
         "watch core/pods", "list core/pods", "delete core/pods", "get core/pods/log",
         "create core/pods/exec", "create core/pods/attach", "create core/services",
         "list core/services", "watch core/events", "get metrics.k8s.io/pods", "list core/nodes"})
      EXPECT_EQ(1u, seen.count(expected)) << expected;
}

TEST(PluginPermissionsTest, TheTableMapsRequestsAsTheApiServerAuthorisesThem)
{
   struct Case
   {
      const char* method;
      const char* target;
      const char* verb;
      const char* group;
      const char* resource;
      bool namespaced;
   };
   const Case cases[] = {
      {"GET", "/apis/batch/v1/namespaces/ns/jobs/j", "get", "batch", "jobs", true},
      {"GET", "/apis/batch/v1/namespaces/ns/jobs?labelSelector=a%3Db", "list", "batch", "jobs",
       true},
      {"GET", "/api/v1/namespaces/ns/pods?watch=true&resourceVersion=5", "watch", "", "pods", true},
      {"DELETE", "/apis/batch/v1/namespaces/ns/jobs?labelSelector=x", "deletecollection", "batch",
       "jobs", true},
      {"DELETE", "/api/v1/namespaces/ns/pods/p?gracePeriodSeconds=0", "delete", "", "pods", true},
      {"GET", "/api/v1/namespaces/ns/pods/p/log?follow=true", "get", "", "pods/log", true},
      {"POST", "/api/v1/namespaces/ns/services", "create", "", "services", true},
      {"GET", "/api/v1/nodes", "list", "", "nodes", false},
      {"GET", "/k8s/api/v1/nodes", "", "", "", false},
   };
   for (const Case& c : cases)
   {
      http::RecordedRequest request;
      request.method = c.method;
      request.target = c.target;
      std::vector<Authorisation> found;
      const bool mapped = authorisationOf(request, &found);
      if (std::string(c.verb).empty())
      {
         EXPECT_FALSE(mapped) << c.target;
         continue;
      }
      ASSERT_TRUE(mapped) << c.target;
      ASSERT_EQ(1u, found.size()) << c.target;
      EXPECT_EQ(c.verb, found[0].verb) << c.target;
      EXPECT_EQ(c.group, found[0].apiGroup) << c.target;
      EXPECT_EQ(c.resource, found[0].resource) << c.target;
      EXPECT_EQ(c.namespaced, found[0].namespaced) << c.target;
   }
}

} // namespace
} // namespace test
} // namespace tavrind
