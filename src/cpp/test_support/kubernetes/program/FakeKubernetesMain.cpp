/*
 * The fake Kubernetes API server as a program of its own, the simulated
 * cluster of end-to-end runs:
 *
 *   tavrind-fake-kubernetes [--namespace NAME] [--token-file FILE]
 *                           [--tls-cert FILE --tls-key FILE] [--path-prefix /P]
 *                           [--fixtures DIR] [--node NAME=ADDRESS]...
 *                           [--simulate [--step-ms MS]]
 *
 * With --simulate it also plays the cluster's controllers and nodes
 * (test_support/kubernetes/SimulatedCluster.hpp): jobs that clients create
 * get pods that run, with events, logs and metrics, one phase every MS
 * milliseconds (500 by default); the nodes are those given with --node, or
 * two of its own. Without it, --node puts nodes made from the fixtures, which
 * are those of the source tree unless --fixtures names another folder (one
 * that holds a kubernetes/ folder, as TAVRIND_FIXTURES_DIR does).
 *
 * It listens on 127.0.0.1 and a port the system picks, writes its API URL as
 * one line to standard output, and runs until its standard input ends or it
 * receives SIGTERM or SIGINT. The token is read from a file so that it never
 * shows on a command line.
 */
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <test_support/kubernetes/FakeKubernetesApi.hpp>
#include <test_support/kubernetes/KubernetesObjects.hpp>
#include <test_support/kubernetes/SimulatedCluster.hpp>

using namespace tavrind::test::kubernetes;

namespace {

int usage(const std::string& problem)
{
   std::cerr << "tavrind-fake-kubernetes: " << problem << "\n"
             << "usage: tavrind-fake-kubernetes [--namespace NAME] [--token-file FILE] "
                "[--tls-cert FILE --tls-key FILE] [--path-prefix /P] [--fixtures DIR] [--node "
                "NAME=ADDRESS]... "
                "[--simulate [--step-ms MS]]\n";
   return 2;
}

bool readToken(const std::string& path, std::string* token)
{
   std::ifstream in(path);
   if (!std::getline(in, *token))
      return false;
   while (!token->empty() && (token->back() == '\r' || token->back() == ' '))
      token->pop_back();
   return !token->empty();
}

} // namespace

int main(int argc, char** argv)
{
   FakeKubernetesOptions options;
   std::vector<std::pair<std::string, std::string>> nodes;
   bool simulate = false;
   SimulationOptions simulation;
   for (int i = 1; i < argc; ++i)
   {
      std::string option = argv[i];
      if (option == "--simulate")
      {
         simulate = true;
         continue;
      }
      if (i + 1 >= argc)
         return usage("missing value for " + option);
      std::string value = argv[++i];
      if (option == "--namespace")
         options.namespaceName = value;
      else if (option == "--token-file")
      {
         if (!readToken(value, &options.token))
            return usage("cannot read a token from " + value);
      }
      else if (option == "--tls-cert")
      {
         options.tls = true;
         options.identity.certificateFile = value;
      }
      else if (option == "--tls-key")
         options.identity.keyFile = value;
      else if (option == "--path-prefix")
         options.pathPrefix = value;
      else if (option == "--fixtures")
         ::setenv("TAVRIND_FIXTURES_DIR", value.c_str(), 1);
      else if (option == "--step-ms")
      {
         if (value.empty() || value.size() > 7 ||
             value.find_first_not_of("0123456789") != std::string::npos || std::stoi(value) == 0)
            return usage("--step-ms takes a number of milliseconds");
         simulation.step = std::chrono::milliseconds(std::stoi(value));
      }
      else if (option == "--node")
      {
         size_t equals = value.find('=');
         if (equals == std::string::npos)
            return usage("--node takes NAME=ADDRESS");
         nodes.emplace_back(value.substr(0, equals), value.substr(equals + 1));
      }
      else
         return usage("unknown option " + option);
   }
   if (options.tls &&
       (options.identity.certificateFile.empty() || options.identity.keyFile.empty()))
      return usage("--tls-cert and --tls-key go together");

   // The signals are taken by sigwait below, in this thread only.
   sigset_t stopSignals;
   sigemptyset(&stopSignals);
   sigaddset(&stopSignals, SIGTERM);
   sigaddset(&stopSignals, SIGINT);
   pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

   try
   {
      FakeKubernetesApi fake(options);
      std::unique_ptr<SimulatedCluster> cluster;
      if (simulate)
      {
         if (!nodes.empty())
            simulation.nodes = nodes;
         cluster = std::make_unique<SimulatedCluster>(fake, simulation);
      }
      else
         for (const auto& [name, address] : nodes)
            fake.put(Resource::Nodes, nodeObject(name, address));
      std::cout << fake.apiUrl() << std::endl;

      std::thread input([] {
         char buffer[256];
         while (::read(STDIN_FILENO, buffer, sizeof(buffer)) > 0)
         {}
         ::kill(::getpid(), SIGTERM);
      });
      input.detach();
      int received = 0;
      sigwait(&stopSignals, &received);
   }
   catch (const std::exception& e)
   {
      std::cerr << "tavrind-fake-kubernetes: " << e.what() << "\n";
      return 1;
   }
   return 0;
}
