/*
 * Reads a program's options from the command line and a configuration file into one variables_map,
 * then tells the caller to run or to exit with success or failure. Boost keeps the first explicit
 * value stored for an option, so the order of the two parses decides which source wins. After
 * parsing, read() handles the help request, checks for missing options and only then honours the
 * request to test the configuration. The report functions choose between standard error and the
 * log, depending on the terminal and on where the log goes.
 */
#include <core/ProgramOptions.hpp>

#include <iostream>
#include <memory>
#include <sstream>

#include <boost/program_options/errors.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/value_semantic.hpp>

#include <core/system/LogSetup.hpp>
#include <core/system/PosixSystem.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/Logger.hpp>

#include "ConfigFileErrors.hpp"

namespace po = boost::program_options;

namespace tavrind {
namespace core {
namespace program_options {

namespace {

// Both option groups and the built-in group share the layout of the help
// listing: 80 columns, descriptions from column 40.
const unsigned kLineLength = 80;
const unsigned kMinDescriptionLength = 40;

// Every option in the group is required unless it has a default, because Boost stores defaults in
// the map and they count as present. Only the first missing option is reported.
bool validateOptionsProvided(const po::variables_map& variables,
                             const po::options_description& options, const std::string& configFile)
{
   for (const auto& option : options.options())
   {
      const std::string& name = option->long_name();
      if (variables.count(name) == 0)
      {
         std::string message = "Required option " + name + " not specified";
         if (!configFile.empty())
            message += " in config file " + configFile;
         reportError(message, ERROR_LOCATION, true);
         return false;
      }
   }
   return true;
}

void parseCommandLine(const OptionsDescription& description,
                      const po::options_description& commandLine, int argc, const char* const* argv,
                      std::vector<std::string>* unrecognized, po::variables_map& variables)
{
   po::command_line_parser parser(argc, argv);
   parser.options(commandLine).positional(description.positionalOptions);
   // Without a list to receive them, unknown options make run() throw, and read() reports that as
   // a usage error.
   if (unrecognized)
      parser.allow_unregistered();

   po::parsed_options parsed = parser.run();
   po::store(parsed, variables);
   // Values reach the variables bound to the options only through notify, so configFile in read()
   // is not set before this call.
   po::notify(variables);

   // Positional arguments are put in the list along with the unknown options.
   if (unrecognized)
      *unrecognized = po::collect_unrecognized(parsed.options, po::include_positional);
}

// An option value of 32 bits with an inclusive upper limit: with a maximum of 65535, "65535" is
// accepted and "65536" is refused.
class UnsignedValue : public po::typed_value<uint32_t>
{
public:
   UnsignedValue(uint32_t* pValue, uint32_t maximum)
      : po::typed_value<uint32_t>(pValue), maximum_(maximum)
   {}

   void xparse(boost::any& valueStore, const std::vector<std::string>& tokens) const override
   {
      // A second occurrence is refused as such, whatever its value.
      po::validators::check_first_occurrence(valueStore);
      // The check for '-' must come before the conversion, which accepts a minus sign for unsigned
      // types and wraps: "-1" would turn into 4294967295.
      for (const std::string& token : tokens)
         if (token.find('-') != std::string::npos)
            throw po::invalid_option_value(token);
      // The base class converts the text and fills valueStore, which the any_cast below depends
      // on.
      po::typed_value<uint32_t>::xparse(valueStore, tokens);
      if (boost::any_cast<uint32_t>(valueStore) > maximum_)
         throw po::invalid_option_value(tokens.empty() ? std::string() : tokens.front());
   }

private:
   const uint32_t maximum_;
};

} // anonymous namespace

// The caller receives a raw pointer, as Boost's add_options expects; the option description made
// from it takes ownership.
po::typed_value<uint32_t>* unsignedValue(uint32_t* pValue, uint32_t maximum)
{
   return new UnsignedValue(pValue, maximum);
}

OptionsDescription::OptionsDescription(const std::string& programName,
                                       const std::string& defaultConfigFilePath)
   : programName(programName), defaultConfigFilePath(defaultConfigFilePath),
     commandLine("command-line options", kLineLength, kMinDescriptionLength),
     configFile("config-file options", kLineLength, kMinDescriptionLength)
{}

// *help becomes true only when the help text was printed, which lets the caller tell that exit
// from a passed configuration test.
ProgramStatus read(const OptionsDescription& description, int argc, const char* const* argv,
                   std::vector<std::string>* unrecognized, bool* help,
                   bool allowUnregisteredConfigOptions, bool configFileHasPrecedence)
{
   *help = false;

   // Declared outside the try block so that the error handler can name the file.
   std::string configFile;
   try
   {
      po::options_description general("general", kLineLength, kMinDescriptionLength);
      general.add_options()("help", "print help message")(
         "test-config", "test to ensure the config file is valid")(
         "config-file",
         po::value<std::string>(&configFile)->default_value(description.defaultConfigFilePath),
         "configuration file");

      // A copy takes the built-in options, leaving the caller's description unchanged. The later
      // check for missing options uses the original, so "help" and "test-config" are never
      // demanded.
      po::options_description commandLine(description.commandLine);
      commandLine.add(general);

      po::variables_map variables;
      if (configFileHasPrecedence)
      {
         // The command line has not been parsed yet at this point, so the path can only come from
         // the description.
         configFile = description.defaultConfigFilePath;
         if (!parseConfigFile(variables, configFile, description, allowUnregisteredConfigOptions))
            return ProgramStatus::exitFailure();
         parseCommandLine(description, commandLine, argc, argv, unrecognized, variables);
      }
      else
      {
         parseCommandLine(description, commandLine, argc, argv, unrecognized, variables);
         // "none" turns the configuration file off: the cleared path makes parseConfigFile succeed
         // without reading and also skips the check of the file's required options.
         if (configFile == "none")
            configFile.clear();
         if (!parseConfigFile(variables, configFile, description, allowUnregisteredConfigOptions))
            return ProgramStatus::exitFailure();
      }

      // Help comes before the checks, so it can be shown even when required options are missing.
      if (variables.count("help"))
      {
         *help = true;
         std::cout << commandLine;
         std::cout.flush();
         return ProgramStatus::exitSuccess();
      }

      if (!validateOptionsProvided(variables, description.commandLine, std::string()))
         return ProgramStatus::exitFailure();

      if (!configFile.empty() &&
          !validateOptionsProvided(variables, description.configFile, configFile))
         return ProgramStatus::exitFailure();

      // Reached only after both sources were parsed and checked, so success here means that the
      // configuration passed.
      if (variables.count("test-config"))
         return ProgramStatus::exitSuccess();

      return ProgramStatus::run();
   }
   catch (const po::error& e)
   {
      std::string message = commandLineErrorText(e);
      if (!configFile.empty())
         message += " in config file " + configFile;
      reportError(message, ERROR_LOCATION, true);
   }
   catch (const std::exception& e)
   {
      log::logErrorMessage("Unexpected exception: " + std::string(e.what()), ERROR_LOCATION);
   }
   catch (...)
   {
      log::logErrorMessage("Unknown exception", ERROR_LOCATION);
   }
   return ProgramStatus::exitFailure();
}

// An empty path counts as success. On false the failure has already been reported, so the caller
// only has to exit.
bool parseConfigFile(po::variables_map& variables, const std::string& configFile,
                     const OptionsDescription& description, bool allowUnregistered)
{
   if (configFile.empty())
      return true;

   FilePath configPath(configFile);
   std::shared_ptr<std::istream> stream;
   Error error = configPath.openForRead(stream);
   if (error)
   {
      // The cause is said with the file: an unreadable file is not a missing one.
      error.addProperty("description", "Unable to open config file: " + configFile + " (" +
                                          error.getMessage() + ")");
      reportError(error, ERROR_LOCATION, true);
      return false;
   }

   // Kept whole, so that an error can name the line it is about.
   std::ostringstream text;
   text << stream->rdbuf();
   // Only the text shows where a comment began: the library drops it.
   const std::string cutToken = tokenCutByCommentText(text.str(), description.tokenOptions);
   if (!cutToken.empty())
   {
      reportError("Error reading " + configFile + ": " + cutToken, ERROR_LOCATION, true);
      return false;
   }
   // Errors are caught here rather than in read() because only this function still holds the text
   // needed to explain them.
   try
   {
      std::istringstream lines(text.str());
      // Explicit values already in the map stay, so after a command-line parse the file only fills
      // gaps.
      po::store(po::parse_config_file(lines, description.configFile, allowUnregistered), variables);
      po::notify(variables);
   }
   catch (const std::exception& e)
   {
      reportError("Error reading " + configFile + ": " +
                     configFileErrorText(text.str(), description.configFile, e),
                  ERROR_LOCATION, true);
      return false;
   }
   return true;
}

void reportError(const Error& error, const ErrorLocation& location, bool forceStderr)
{
   // A log destination on standard error shows the description already.
   std::string description = error.getProperty("description");
   // The description is printed on request or at a terminal, but not when the log would show it
   // there a second time. The error itself is logged in every case.
   if (!description.empty() && (forceStderr || system::stderrIsTerminal()) &&
       !system::logReachesStderr())
   {
      std::cerr << description << std::endl;
   }
   log::logError(error, location);
}

// At a terminal the message goes to standard error and not to the log. Elsewhere it is logged, and
// forceStderr adds a printed copy unless the log already writes there. A service logging to syslog
// with forceStderr set therefore produces both.
void reportError(const std::string& message, const ErrorLocation& location, bool forceStderr)
{
   bool terminal = system::stderrIsTerminal();
   if (terminal || (forceStderr && !system::logReachesStderr()))
      std::cerr << message << std::endl;
   if (!terminal)
      log::logErrorMessage(message, location);
}

void reportWarnings(const std::string& warnings, const ErrorLocation& location)
{
   if (system::stderrIsTerminal())
      std::cerr << "WARNINGS: " << warnings << std::endl;
   else
      log::logWarningMessage(warnings, location);
}

} // namespace program_options
} // namespace core
} // namespace tavrind
