#include "objects/Options.hpp"

#include <ostream>

#include <boost/program_options/errors.hpp>
#include <boost/program_options/parsers.hpp>
#include <boost/program_options/value_semantic.hpp>

#include <core/ProgramOptions.hpp>
#include <core/system/Xdg.hpp>
#include <shared_core/FilePath.hpp>

#include "objects/BearerToken.hpp"

namespace po = boost::program_options;

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

namespace {

const char* const kProgramId = "tavrind-kubernetes-launcher";
const char* const kConfigFileName = "launcher.kubernetes.conf";
const char* const kProfilesFileName = "launcher.kubernetes.profiles.conf";

std::string systemConfigFilePath(const std::string& name)
{
   return core::system::xdg::systemConfigFile(name).getAbsolutePath();
}

// Whether the command line sets the option. A command line that the option
// library rejects is answered false: the reader reports it and ends start-up.
bool givenOnCommandLine(int argc, char** argv, const po::options_description& options,
                        const std::string& name)
{
   try
   {
      po::parsed_options parsed =
         po::command_line_parser(argc, argv).options(options).allow_unregistered().run();
      for (const po::option& option : parsed.options)
      {
         if (!option.unregistered && option.string_key == name)
            return true;
      }
   }
   catch (const po::error&)
   {}
   return false;
}

} // anonymous namespace

Options& Options::instance()
{
   static Options options;
   return options;
}

Options::Options()
   : OptionsBase(systemConfigFilePath(kConfigFileName)), watchTimeoutSeconds_(0),
     verifySslCerts_(true), fetchLimit_(0)
{}

core::ProgramStatus Options::readPluginOptions(int argc, char** argv, const std::string& configFile,
                                               std::ostream& warnings,
                                               po::options_description& frameworkOptions)
{
   const std::string defaultProfileConfig = systemConfigFilePath(kProfilesFileName);

   // The token and the URL have no default, but start-up must not demand them:
   // empty defaults keep them optional.
   frameworkOptions.add_options()("api-url",
                                  po::value<std::string>(&apiUrl_)->default_value(std::string()),
                                  "URL of the Kubernetes API")(
      "verify-ssl-certs", po::value<bool>(&verifySslCerts_)->default_value(true),
      "whether or not to enforce validation of ssl certificates when connecting to the api-url")(
      "certificate-authority",
      po::value<std::string>(&certificateAuthority_)->default_value(std::string()),
      "base64-encoded certificate authority - leave blank to use the system trusted root store")(
      "fetch-limit", core::program_options::unsignedValue(&fetchLimit_)->default_value(500),
      "maximum amount of objects to fetch for getting various collections from the Kubernetes "
      "API")("auth-token", po::value<std::string>(&authToken_)->default_value(std::string()),
             "auth token to use for authenticating with Kubernetes")(
      "watch-timeout-seconds",
      core::program_options::unsignedValue(&watchTimeoutSeconds_)->default_value(300),
      "timeout for watch endpoints - recommended to have a proactive timeout to prevent hanging "
      "streams")("profile-config",
                 po::value<std::string>(&profileConfig_)->default_value(defaultProfileConfig),
                 "path to profile configuration")(
      "kubernetes-namespace",
      po::value<std::string>(&kubernetesNamespace_)->default_value("tavrind"),
      "kubernetes namespace to create jobs in");

   core::program_options::OptionsDescription description(kProgramId, configFile);
   description.commandLine.add(frameworkOptions);
   description.configFile.add(frameworkOptions);
   // A "#" in the token would start a comment and cut it unseen: the check
   // below could not tell, and the cluster would answer a bare 401.
   description.tokenOptions.insert("auth-token");

   bool help = false;
   core::ProgramStatus status =
      core::program_options::read(description, argc, argv, nullptr, &help, false, true);
   // A configuration check warns of what start-up would warn of.
   if (status.exit() && !(status.exitCode() == 0 && isTestConfigRequested()))
      return status;

   // Refused before anything registers the token for redaction or sends it.
   const std::string tokenProblem = bearerTokenProblem(authToken_);
   if (!tokenProblem.empty())
   {
      core::program_options::reportError(tokenProblem, ERROR_LOCATION, true);
      return core::ProgramStatus::exitFailure();
   }

   // Any local user can read a process's command line; the value itself is
   // never repeated here.
   if (givenOnCommandLine(argc, argv, frameworkOptions, "auth-token"))
   {
      warnings << "auth-token was given on the command line, where other local users can see "
                  "it; set it in the configuration file instead"
               << std::endl;
   }

   if (profileConfig_ == kProfilesFileName)
      return status;

   if (!core::FilePath(profileConfig_).exists())
   {
      warnings << "Specified profiles path " << profileConfig_
               << " does not exist. Profiles will not be loaded" << std::endl;
   }
   return status;
}

std::vector<std::string> Options::getScratchFileNames() const
{
   return {kRefusedSubmissionsFileName};
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
