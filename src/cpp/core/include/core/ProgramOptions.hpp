/*
 * ProgramOptions.hpp
 *
 * Reads a program's options from its command line and one configuration file
 * into the variables that the caller bound to them, and turns the outcome into
 * a ProgramStatus: run on, or end now with an exit code. Problems are written
 * to standard error when it is a terminal and logged otherwise.
 *
 * Called once at start-up on the main thread; everything but the caller's
 * bound variables is local to a call.
 */
#ifndef CORE_PROGRAM_OPTIONS_HPP
#define CORE_PROGRAM_OPTIONS_HPP

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/positional_options.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <boost/program_options/variables_map.hpp>

namespace tavrind {
namespace core {

class Error;
class ErrorLocation;

// Whether the program goes on, and with which exit code it ends otherwise.
class ProgramStatus
{
public:
   ProgramStatus() : exit_(false), exitCode_(0) {}
   ProgramStatus(bool exit, int exitCode) : exit_(exit), exitCode_(exitCode) {}

   static ProgramStatus run() { return ProgramStatus(); }
   static ProgramStatus exitSuccess() { return ProgramStatus(true, 0); }
   static ProgramStatus exitFailure() { return ProgramStatus(true, 1); }

   bool exit() const { return exit_; }
   int exitCode() const { return exitCode_; }

private:
   bool exit_;
   int exitCode_;
};

namespace program_options {

// What a program declares before it reads its options: the options accepted
// on the command line, the positional names, the options accepted in the
// configuration file and which of those take a token.
struct OptionsDescription
{
   OptionsDescription(const std::string& programName,
                      const std::string& defaultConfigFilePath = std::string());

   std::string programName;
   std::string defaultConfigFilePath;
   boost::program_options::options_description commandLine;
   boost::program_options::positional_options_description positionalOptions;
   boost::program_options::options_description configFile;
   // Config-file options whose value is a token: no white space, and any
   // visible character, "#" included. The file's comment rule would cut
   // such a value at a "#" unseen, so a "#" on its line is refused unless
   // white space parts it from the value before it (a comment after the
   // token).
   std::set<std::string> tokenOptions;
};

// Reads the command line and the configuration file. "help", "test-config"
// and "config-file" exist on the command line only. With
// configFileHasPrecedence the configuration file's values win over the
// command line's (and "none" names a file); otherwise the command line's win
// and "none" reads no file. When unrecognized is not null, unregistered
// command-line options are allowed and collected there. A refused command
// line is named by its option, never by a value (ConfigFileErrors.hpp).
ProgramStatus read(const OptionsDescription& description, int argc, const char* const* argv,
                   std::vector<std::string>* unrecognized, bool* help,
                   bool allowUnregisteredConfigOptions, bool configFileHasPrecedence);

// Reads one configuration file into the variables; true when it was read or
// when no file is named. A refusal names the file with the cause of a failed
// open, or the line that did not parse (or whose token a "#" would cut) with
// its key when that is a declared option or looks like one, never a value of
// the file nor a key that could be a pasted secret.
bool parseConfigFile(boost::program_options::variables_map& variables,
                     const std::string& configFile, const OptionsDescription& description,
                     bool allowUnregistered);

// Logged unless standard error is a terminal, and written to standard error
// when it is one or forceStderr asks for it, unless a log destination writes
// there already: the reader's problems reach standard error once.
void reportError(const Error& error, const ErrorLocation& location, bool forceStderr = false);
void reportError(const std::string& message, const ErrorLocation& location,
                 bool forceStderr = false);
void reportWarnings(const std::string& warnings, const ErrorLocation& location);

// An unsigned 32-bit option that refuses what the plain typed value would
// wrap or take: a minus sign ("-5" would become 4294967291) and a value above
// maximum. The refusal names the option and the value, as a value that does
// not convert does.
boost::program_options::typed_value<uint32_t>* unsignedValue(
   uint32_t* pValue, uint32_t maximum = std::numeric_limits<uint32_t>::max());

} // namespace program_options
} // namespace core
} // namespace tavrind

#endif
