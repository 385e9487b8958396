/*
 * SessionScript.hpp
 *
 * The scripted launcher session: bootstrap, cluster information, a job run
 * to the end with its status stream, output and state, a second job
 * suspended, resumed and killed, and a job with a published port with its
 * network answer. Each step is printed as it happens; the first step that
 * fails or times out ends the session with the reason and the end of the
 * plugin's log. Runs on the calling thread.
 */
#ifndef TEST_SUPPORT_SESSION_SESSION_SCRIPT_HPP
#define TEST_SUPPORT_SESSION_SESSION_SCRIPT_HPP

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace tavrind {
namespace test {
namespace session {

struct SessionSettings
{
   std::string pluginPath;
   std::vector<std::string> pluginArguments;
   // The user the jobs run for; it must be an account on this machine.
   std::string user;
   // Used when the cluster information names no default image.
   std::string image;
   std::chrono::milliseconds stepTimeout{std::chrono::seconds(60)};
   // When set, the id of every job the plugin accepts is appended to this
   // file as a line of its own as soon as it is accepted, so that whoever
   // runs the session can remove the jobs from the cluster afterwards.
   std::string jobsFile;
};

// 0 when every step passed, 1 otherwise.
int runSession(const SessionSettings& settings, std::ostream& out);

} // namespace session
} // namespace test
} // namespace tavrind

#endif
