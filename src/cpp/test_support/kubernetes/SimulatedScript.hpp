/*
 * SimulatedScript.hpp
 *
 * What a simulated container "runs": its command and arguments read as a
 * tiny shell script. `sh -c TEXT` (or bash, any path) runs TEXT; any other
 * command line is one statement. Statements are separated by ";", "&&" or
 * line breaks, and words may be quoted with '…' or "…". Three commands have
 * an effect: `echo WORDS` prints the words and a line feed, `sleep SECONDS`
 * (decimals allowed) lets that much time pass, `exit CODE` ends the
 * container with that code, and `trap '' TERM` (also SIGTERM or 15, and "")
 * makes the container ignore SIGTERM. Anything else runs at once and prints
 * nothing.
 * Internal to tavrind_test_kubernetes; plain functions without state.
 */
#ifndef TEST_SUPPORT_KUBERNETES_SIMULATED_SCRIPT_HPP
#define TEST_SUPPORT_KUBERNETES_SIMULATED_SCRIPT_HPP

#include <chrono>
#include <string>
#include <vector>

#include <shared_core/json/Json.hpp>

namespace tavrind {
namespace test {
namespace kubernetes {

struct ScriptStep
{
   enum class Kind
   {
      Print, // `output` goes to the log
      Wait,  // `wait` passes
      Exit   // the container ends with `exitCode`
   };
   Kind kind = Kind::Print;
   std::string output;
   std::chrono::milliseconds wait{0};
   int exitCode = 0;
};

// The statements of a text, each as its words.
std::vector<std::vector<std::string>> readStatements(const std::string& text);

// The steps of a container (a member of a pod template's "containers").
std::vector<ScriptStep> containerScript(const core::json::Object& container);

// Whether the container's script runs `trap '' TERM` anywhere: a kubelet's
// SIGTERM then leaves it running until its grace period runs out.
bool ignoresSigterm(const core::json::Object& container);

} // namespace kubernetes
} // namespace test
} // namespace tavrind

#endif
