/*
 * Turns request paths into routes and discovery documents and judges label selectors, working from
 * one static table of resource types. readRoute splits a path and looks up its group, version and
 * plural in that table, so a Route's type points into it and stays valid as long as the process.
 * discoveryDocument builds its resource lists from the same table, so a new row shows up in
 * routing and discovery alike. The group list under "/apis" is spelled out separately and has to
 * be kept in step with the rows.
 */
#include "ApiPaths.hpp"

#include "ObjectAccess.hpp"

#include <cctype>
#include <sstream>

namespace tavrind {
namespace test {
namespace kubernetes {

namespace json = core::json;

std::string ResourceType::apiVersion() const
{
   // `*group` looks at the first character, so the empty group of the core types gives "v1" alone,
   // while "batch" gives "batch/v1".
   return *group ? std::string(group) + "/" + version : std::string(version);
}

std::string ResourceType::listKind() const
{
   return std::string(kind) + "List";
}

std::string ResourceType::qualifiedName() const
{
   // PodMetrics share the plural "pods" with the core Pods, so their name is spelled out: the
   // result is "podmetrics.metrics.k8s.io", where Jobs give "jobs.batch".
   std::string name = resource == Resource::PodMetrics ? "podmetrics" : plural;
   return *group ? name + "." + group : name;
}

const std::vector<ResourceType>& resourceTypes()
{
   // Built once, on the first call, and never changed. Routes and held deletions keep pointers to
   // its entries.
   static const std::vector<ResourceType> types = {
      {Resource::Jobs, "jobs", "Job", "batch", "v1", true},
      {Resource::Pods, "pods", "Pod", "", "v1", true},
      {Resource::Services, "services", "Service", "", "v1", true},
      {Resource::Events, "events", "Event", "", "v1", true},
      {Resource::Nodes, "nodes", "Node", "", "v1", false},
      {Resource::PodMetrics, "pods", "PodMetrics", "metrics.k8s.io", "v1beta1", true},
   };
   return types;
}

const ResourceType& resourceType(Resource resource)
{
   for (const ResourceType& type : resourceTypes())
      if (type.resource == resource)
         return type;
   // A value without a row falls back to the first one, Jobs, so the order of the table matters
   // here.
   return resourceTypes().front();
}

namespace {

// Empty parts are dropped, so leading, doubled and trailing slashes do not count: "/api//v1/"
// gives "api" and "v1".
std::vector<std::string> splitPath(const std::string& path)
{
   std::vector<std::string> parts;
   std::stringstream stream(path);
   std::string part;
   while (std::getline(stream, part, '/'))
      if (!part.empty())
         parts.push_back(part);
   return parts;
}

std::string trim(const std::string& text)
{
   size_t begin = text.find_first_not_of(' ');
   if (begin == std::string::npos)
      return {};
   return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

} // namespace

// The caller must look at `found` first: a route given up halfway may already carry a namespace
// name.
Route readRoute(const std::string& path)
{
   Route route;
   std::vector<std::string> parts = splitPath(path);
   std::string group;
   std::string version;
   size_t next = 0;
   if (parts.size() >= 2 && parts[0] == "api")
   {
      version = parts[1];
      next = 2;
   }
   else if (parts.size() >= 3 && parts[0] == "apis")
   {
      group = parts[1];
      version = parts[2];
      next = 3;
   }
   else
      return route;

   // "namespaces" is taken as a prefix only when a name follows it. A path that ends after that
   // name has no parts left and is not found here.
   if (next + 1 < parts.size() && parts[next] == "namespaces")
   {
      route.namespaceName = parts[next + 1];
      next += 2;
   }
   // One to three parts may remain: the plural, a name and a subresource.
   if (next >= parts.size() || parts.size() - next > 3)
      return route;
   for (const ResourceType& type : resourceTypes())
   {
      // The namespace must be given exactly when the type is namespaced, so "/api/v1/pods" does
      // not match. Group and version tell Pods from PodMetrics, whose plural is the same.
      if (type.group == group && type.version == version && type.plural == parts[next] &&
          type.namespaced == !route.namespaceName.empty())
         route.type = &type;
   }
   if (!route.type)
      return route;
   if (next + 1 < parts.size())
      route.name = parts[next + 1];
   if (next + 2 < parts.size())
      route.subresource = parts[next + 2];
   route.found = true;
   return route;
}

namespace {

json::Object groupVersion(const std::string& group, const std::string& version)
{
   json::Object entry;
   entry.insert("groupVersion", group + "/" + version);
   entry.insert("version", version);
   return entry;
}

json::Object apiResource(const std::string& name, const std::string& kind, bool namespaced,
                         const std::vector<std::string>& verbs)
{
   json::Object resource;
   resource.insert("name", name);
   // Clients map "job" to "jobs" through the singular name.
   std::string singular;
   // A subresource such as "pods/log" keeps an empty singular name.
   if (name.find('/') == std::string::npos)
      for (char c : std::string(kind))
         singular += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
   resource.insert("singularName", singular);
   resource.insert("namespaced", namespaced);
   resource.insert("kind", kind);
   resource.insert("verbs", json::toJsonArray(verbs));
   return resource;
}

std::string resourceList(const std::string& groupVersionText)
{
   const std::vector<std::string> all = {"create", "delete", "get", "list", "watch"};
   json::Array resources;
   for (const ResourceType& type : resourceTypes())
   {
      if (type.apiVersion() != groupVersionText)
         continue;
      bool metrics = type.resource == Resource::PodMetrics;
      // Metrics are offered for reading only; the other types get the full set of verbs.
      resources.push_back(apiResource(type.plural, type.kind, type.namespaced,
                                      metrics ? std::vector<std::string>{"get", "list"} : all));
      if (type.resource == Resource::Pods)
      {
         resources.push_back(apiResource("pods/log", "Pod", true, {"get"}));
         resources.push_back(apiResource("pods/exec", "PodExecOptions", true, {"create", "get"}));
         resources.push_back(
            apiResource("pods/attach", "PodAttachOptions", true, {"create", "get"}));
      }
   }
   // An empty text tells discoveryDocument's caller that no type has this group and version.
   if (resources.isEmpty())
      return {};
   json::Object list;
   list.insert("kind", "APIResourceList");
   list.insert("apiVersion", "v1");
   list.insert("groupVersion", groupVersionText);
   list.insert("resources", resources);
   return list.write();
}

} // namespace

std::string discoveryDocument(const std::string& path)
{
   if (path == "/version")
   {
      json::Object version;
      version.insert("major", "1");
      version.insert("minor", "20");
      version.insert("gitVersion", "v1.20.2");
      version.insert("platform", "linux/amd64");
      return version.write();
   }
   if (path == "/api")
   {
      json::Object versions;
      versions.insert("kind", "APIVersions");
      versions.insert("versions", json::toJsonArray(std::vector<std::string>{"v1"}));
      versions.insert("serverAddressByClientCIDRs", json::Array());
      return versions.write();
   }
   if (path == "/apis")
   {
      json::Array groups;
      for (const auto& [group, version] :
           {std::pair<std::string, std::string>{"batch", "v1"},
            std::pair<std::string, std::string>{"metrics.k8s.io", "v1beta1"}})
      {
         json::Object entry;
         entry.insert("name", group);
         json::Array versions;
         versions.push_back(groupVersion(group, version));
         entry.insert("versions", versions);
         entry.insert("preferredVersion", groupVersion(group, version));
         groups.push_back(entry);
      }
      json::Object list;
      list.insert("kind", "APIGroupList");
      list.insert("apiVersion", "v1");
      list.insert("groups", groups);
      return list.write();
   }
   if (path == "/api/v1")
      return resourceList("v1");
   // The rest must equal a type's apiVersion() as a whole: "/apis/batch/v1" gives "batch/v1". A
   // longer path, such as one to the jobs of a namespace, matches none and comes back empty, which
   // leaves it to the routing.
   if (path.compare(0, 6, "/apis/") == 0)
      return resourceList(path.substr(6));
   return {};
}

// Every term has to hold, so an empty selector matches any object.
bool matchesSelector(const json::Object& object, const std::string& selector)
{
   json::Object copy = object;
   json::Object metadata = childObject(copy, "metadata");
   json::Object labels = childObject(metadata, "labels");
   auto label = [&](const std::string& key, std::string* value) {
      if (!labels.hasMember(key))
         return false;
      *value = stringMember(labels, key);
      return true;
   };

   std::stringstream terms(selector);
   std::string term;
   while (std::getline(terms, term, ','))
   {
      term = trim(term);
      if (term.empty())
         continue;
      std::string value;
      // "!=" is examined before "=", since a term with "!=" contains a "=" as well.
      size_t notEquals = term.find("!=");
      size_t equals = term.find('=');
      if (notEquals != std::string::npos)
      {
         // An object without the label passes a "!=" term; only an equal value fails it.
         if (label(trim(term.substr(0, notEquals)), &value) &&
             value == trim(term.substr(notEquals + 2)))
            return false;
      }
      else if (equals != std::string::npos)
      {
         // In "a==b" the first "=" is at 1 and the value starts at 3; in "a=b" it starts at 2.
         size_t valueStart = term.compare(equals, 2, "==") == 0 ? equals + 2 : equals + 1;
         if (!label(trim(term.substr(0, equals)), &value) || value != trim(term.substr(valueStart)))
            return false;
      }
      else if (term[0] == '!')
      {
         if (label(trim(term.substr(1)), &value))
            return false;
      }
      else if (!label(term, &value))
         return false;
   }
   return true;
}

} // namespace kubernetes
} // namespace test
} // namespace tavrind
