/*
 * A scripted launcher session against a plugin program:
 *
 *   tavrind-launcher-session --plugin PATH --config FILE [--user NAME]
 *                            [--image IMAGE] [--step-timeout SECONDS]
 *                            [--jobs-file FILE]
 *
 * It starts the plugin as its child with "--config-file FILE", plays the
 * session step by step and prints each step as it happens. The jobs run for
 * the user (default: the account running the session). Every wait lasts at
 * most the step time-out. With --jobs-file, the id of each job the plugin
 * accepts is appended to FILE. Exit status 0 when every step passed, 1 when
 * one failed or timed out, 2 for a bad command line.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "../SessionScript.hpp"

using namespace tavrind::test::session;

namespace {

int usage(const std::string& problem)
{
   std::cerr << "tavrind-launcher-session: " << problem << "\n"
             << "usage: tavrind-launcher-session --plugin PATH --config FILE [--user NAME] "
                "[--image IMAGE] "
                "[--step-timeout SECONDS] [--jobs-file FILE]\n";
   return 2;
}

std::string currentUser()
{
   std::vector<char> buffer(16384);
   passwd entry = {};
   passwd* found = nullptr;
   if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
       found == nullptr)
      return std::string();
   return found->pw_name;
}

} // namespace

int main(int argc, char** argv)
{
   SessionSettings settings;
   settings.image = "debian:bookworm-slim";
   std::string config;
   for (int i = 1; i < argc; ++i)
   {
      const std::string option = argv[i];
      if (i + 1 >= argc)
         return usage("missing value for " + option);
      const std::string value = argv[++i];
      if (option == "--plugin")
         settings.pluginPath = value;
      else if (option == "--config")
         config = value;
      else if (option == "--user")
         settings.user = value;
      else if (option == "--image")
         settings.image = value;
      else if (option == "--jobs-file")
         settings.jobsFile = value;
      else if (option == "--step-timeout")
      {
         char* end = nullptr;
         const double seconds = std::strtod(value.c_str(), &end);
         if (end == value.c_str() || *end != '\0' || !(seconds > 0 && seconds <= 3600))
            return usage("--step-timeout takes a number of seconds up to 3600");
         settings.stepTimeout = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
      }
      else
         return usage("unknown option " + option);
   }
   if (settings.pluginPath.empty() || config.empty())
      return usage("--plugin and --config are required");
   if (settings.user.empty())
      settings.user = currentUser();
   if (settings.user.empty())
      return usage("cannot tell the current user's name: give --user");

   settings.pluginArguments = {"--config-file", config};
   return runSession(settings, std::cout);
}
