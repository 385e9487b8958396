/*
 * Defines the framework's options and reads them in two passes over the command line. The first,
 * tolerant pass only finds the configuration file and the request for a configuration test. The
 * second gets that file together with the option definitions and does the full read. Options are
 * bound to members by address, so the getters give useful values only after read().
 */
#include <job_launcher/impls/Options.hpp>

#include <algorithm>

#include <unistd.h>

#include <boost/program_options/parsers.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <boost/program_options/variables_map.hpp>

#include <core/ProgramOptions.hpp>
#include <shared_core/FilePath.hpp>

namespace po = boost::program_options;

namespace tavrind {
namespace job_launcher {
namespace impls {

namespace {

// Widths, in characters, of the printed help text.
const unsigned kLineLength = 80;
const unsigned kMinDescriptionLength = 40;

// The job expiry is kept in signed 64-bit microseconds, which hold this many
// hours.
const uint32_t kMaxJobExpiryHours = 2562047788;

// sysconf() returns -1 on failure, which the minimum of 4 also covers: -1 and 2 give 4, and 16
// gives 16. The minimum has to come before the cast, which would turn -1 into 4294967295.
uint32_t defaultThreadPoolSize()
{
   long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
   return static_cast<uint32_t>(std::max(4L, processors));
}

// What read() needs of the command line before the reader runs: the
// configuration file it names (or "") and whether it asks for "test-config"
// without "help".
// A command line that the option library rejects here is left for the
// reader, which reports it with an exit status.
struct CommandLineScan
{
   std::string configFile;
   bool testConfig = false;
};

CommandLineScan scanCommandLine(int argc, char** argv)
{
   CommandLineScan scan;
   try
   {
      // argv[0] exists only when argc is above zero.
      core::program_options::OptionsDescription description(argc > 0 ? argv[0] : "");
      po::options_description group("configFile", kLineLength, kMinDescriptionLength);
      group.add_options()("config-file",
                          po::value<std::string>(&scan.configFile)->default_value(std::string()),
                          "path to main plugin configuration file")(
         "test-config", "test to ensure the config file is valid")("help", "print help message");
      // Added to the command line's options alone, as the configuration file cannot be asked for
      // its own path.
      description.commandLine.add(group);

      // Options of the plugin and the rest of the framework are not defined in this pass. Without
      // allow_unregistered() the first of them would throw, and the file named beside it would be
      // lost.
      po::variables_map variables;
      po::store(po::command_line_parser(argc, argv)
                   .options(description.commandLine)
                   .allow_unregistered()
                   .run(),
                variables);
      // store() only fills the map; notify() is what writes the path into scan.configFile.
      po::notify(variables);
      // Help is all that a command line with both gets.
      scan.testConfig = variables.count("test-config") > 0 && variables.count("help") == 0;
   }
   catch (const std::exception&)
   {
      // Drops whatever was gathered before the failure, so the result is an empty path and no test
      // request.
      scan = CommandLineScan();
   }
   return scan;
}

} // anonymous namespace

// The numbers and flags start at zero and false so that they are defined before read() runs.
OptionsBase::OptionsBase(const std::string& defaultConfigFile)
   : defaultConfigFile_(defaultConfigFile), jobExpiryHours_(0), enableDebugLogging_(false),
     threadPoolSize_(0), heartbeatIntervalSeconds_(0), testConfigRequested_(false)
{}

OptionsBase::~OptionsBase() = default;

// The scan has to come before the full read, which needs the path of the configuration file as an
// argument.
core::ProgramStatus OptionsBase::read(int argc, char** argv, std::ostream& warnings)
{
   // The definitions are local, but their values land in members and so outlast this call. The
   // limit on job-expiry-hours keeps the later conversion in range: 2562047788 hours are
   // 9223372036800000000 microseconds, just below the signed 64-bit maximum of
   // 9223372036854775807, and one hour more would exceed it.
   po::options_description frameworkOptions("program", kLineLength, kMinDescriptionLength);
   frameworkOptions.add_options()(
      "plugin-name", po::value<std::string>(&pluginName_)->default_value(std::string()),
      "name of this plugin")(
      "scratch-path",
      po::value<std::string>(&scratchPath_)->default_value("/var/lib/tavrind-launcher"),
      "scratch path where logs and job state data are stored")(
      "job-expiry-hours",
      core::program_options::unsignedValue(&jobExpiryHours_, kMaxJobExpiryHours)->default_value(24),
      "amount of hours before completed jobs are removed from the system")(
      "server-user", po::value<std::string>(&serverUser_)->default_value("tavrind-server"),
      "server user to run as")("enable-debug-logging",
                               po::value<bool>(&enableDebugLogging_)->default_value(false),
                               "whether or not to enable verbose debug logging")(
      "thread-pool-size",
      core::program_options::unsignedValue(&threadPoolSize_)
         ->default_value(defaultThreadPoolSize()),
      "total number of threads to use for thread pool")(
      "heartbeat-interval-seconds",
      core::program_options::unsignedValue(&heartbeatIntervalSeconds_)->default_value(5),
      "heartbeat interval in seconds - 0 to disable")(
      "launcher-config-file",
      po::value<std::string>(&launcherConfigFile_)->default_value(std::string()),
      "path to launcher config file");

   const CommandLineScan scan = scanCommandLine(argc, argv);
   testConfigRequested_ = scan.testConfig;
   std::string configFile = scan.configFile;
   // The default file is used only if it exists; otherwise the path stays empty. A path named on
   // the command line is passed on without a check, so a mistyped one is not silently replaced by
   // the default.
   if (configFile.empty())
   {
      core::FilePath defaultFile(defaultConfigFile_);
      if (defaultFile.exists())
         configFile = defaultFile.getAbsolutePath();
   }

   return readPluginOptions(argc, argv, configFile, warnings, frameworkOptions);
}

const std::string& OptionsBase::getPluginName() const
{
   return pluginName_;
}

// The base class contributes no file names.
std::vector<std::string> OptionsBase::getScratchFileNames() const
{
   return {};
}

core::FilePath OptionsBase::getScratchPath() const
{
   return core::FilePath(scratchPath_);
}

uint32_t OptionsBase::getJobExpiryHours() const
{
   return jobExpiryHours_;
}

const std::string& OptionsBase::getServerUser() const
{
   return serverUser_;
}

bool OptionsBase::isDebugLoggingEnabled() const
{
   return enableDebugLogging_;
}

uint32_t OptionsBase::getThreadPoolSize() const
{
   return threadPoolSize_;
}

// Zero means that heartbeats are disabled, so test for it before using the value as a timer
// period.
uint32_t OptionsBase::getHeartbeatIntervalSeconds() const
{
   return heartbeatIntervalSeconds_;
}

const std::string& OptionsBase::getLauncherConfigFile() const
{
   return launcherConfigFile_;
}

// Set from the first pass, before the configuration file is read, so the answer holds even when
// that read fails.
bool OptionsBase::isTestConfigRequested() const
{
   return testConfigRequested_;
}

} // namespace impls
} // namespace job_launcher
} // namespace tavrind
