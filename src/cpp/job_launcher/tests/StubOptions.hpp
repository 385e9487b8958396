/*
 * StubOptions.hpp
 *
 * A plugin's options class for the start-up tests: the framework options and
 * one option of its own ("stub-note"), accepted both on the command line and
 * in the configuration file, read with the configuration file taking
 * precedence. The note "warn" makes it write a warning.
 */
#ifndef JOB_LAUNCHER_TESTS_STUB_OPTIONS_HPP
#define JOB_LAUNCHER_TESTS_STUB_OPTIONS_HPP

#include <ostream>
#include <string>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/value_semantic.hpp>

#include <core/ProgramOptions.hpp>
#include <job_launcher/impls/Options.hpp>

namespace tavrind {
namespace test {

class StubOptions : public job_launcher::impls::OptionsBase
{
public:
   explicit StubOptions(const std::string& defaultConfigFile) : OptionsBase(defaultConfigFile) {}

   const std::string& note() const { return note_; }

protected:
   core::ProgramStatus readPluginOptions(
      int argc, char** argv, const std::string& configFile, std::ostream& warnings,
      boost::program_options::options_description& frameworkOptions) override
   {
      frameworkOptions.add_options()(
         "stub-note", boost::program_options::value<std::string>(&note_)->default_value(""),
         "a note of the stub plugin");

      core::program_options::OptionsDescription description("stub-plugin", configFile);
      description.commandLine.add(frameworkOptions);
      description.configFile.add(frameworkOptions);

      bool help = false;
      core::ProgramStatus status =
         core::program_options::read(description, argc, argv, nullptr, &help, false, true);
      if (note_ == "warn")
         warnings << "the stub note asks for a warning" << std::endl;
      return status;
   }

private:
   std::string note_;
};

} // namespace test
} // namespace tavrind

#endif
