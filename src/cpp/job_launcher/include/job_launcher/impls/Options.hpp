/*
 * Options.hpp
 *
 * The options that every launcher plugin shares: its name, scratch directory,
 * job expiry, server user, debug logging, thread pool size, heartbeat
 * interval and the launcher's configuration file. read() declares them with
 * their defaults, finds the plugin's configuration file and hands both to the
 * plugin's readPluginOptions, which adds its own options and reads the
 * command line and the file with the program-options reader.
 *
 * Read once at start-up on the main thread; the accessors may then be called
 * from any thread.
 */
#ifndef JOB_LAUNCHER_IMPLS_OPTIONS_HPP
#define JOB_LAUNCHER_IMPLS_OPTIONS_HPP

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>

namespace boost {
namespace program_options {
class options_description;
} // namespace program_options
} // namespace boost

namespace tavrind {
namespace core {
class FilePath;
class ProgramStatus;
} // namespace core

namespace job_launcher {
namespace impls {

class OptionsBase : boost::noncopyable
{
public:
   // The configuration file read when the command line names none, if it exists.
   explicit OptionsBase(const std::string& defaultConfigFile);
   virtual ~OptionsBase();

   // Reads the framework's and the plugin's options; warnings go to the stream
   // as text lines.
   core::ProgramStatus read(int argc, char** argv, std::ostream& warnings);

   const std::string& getPluginName() const;
   core::FilePath getScratchPath() const;
   uint32_t getJobExpiryHours() const;
   const std::string& getServerUser() const;
   bool isDebugLoggingEnabled() const;
   uint32_t getThreadPoolSize() const;
   uint32_t getHeartbeatIntervalSeconds() const;
   const std::string& getLauncherConfigFile() const;

   // Whether the command line asks only for the configuration to be checked
   // ("test-config"); known once read() has run.
   bool isTestConfigRequested() const;

   // The names of the files that the plugin itself keeps in its scratch
   // path (the framework's debug log aside), which start-up gives to the
   // server user with the path. None unless the plugin says.
   virtual std::vector<std::string> getScratchFileNames() const;

protected:
   // Adds the plugin's options and reads the command line and configFile
   // (empty for none) through core::program_options::read, accepting the
   // framework options so that the members above receive their values.
   virtual core::ProgramStatus readPluginOptions(
      int argc, char** argv, const std::string& configFile, std::ostream& warnings,
      boost::program_options::options_description& frameworkOptions) = 0;

private:
   std::string defaultConfigFile_;
   std::string pluginName_;
   std::string scratchPath_;
   uint32_t jobExpiryHours_;
   std::string serverUser_;
   bool enableDebugLogging_;
   uint32_t threadPoolSize_;
   uint32_t heartbeatIntervalSeconds_;
   std::string launcherConfigFile_;
   bool testConfigRequested_;
};

} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
