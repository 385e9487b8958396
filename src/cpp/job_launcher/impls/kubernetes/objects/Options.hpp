/*
 * Options.hpp
 *
 * The Kubernetes plugin's program options: the framework options of
 * OptionsBase plus the API server's address, bearer token, certificate
 * settings, namespace, list and watch limits and the path of the user
 * profiles file. Every key may be given on the command line or in
 * "launcher.kubernetes.conf"; a value from the file wins. The reading
 * refuses a token that could not be sent whole (objects/BearerToken.hpp),
 * and one that a "#" in the file would cut, before anything registers it
 * for redaction.
 *
 * One instance per process (instance()). It is filled once during start-up
 * on the main thread, before the thread pool runs, and only read afterwards,
 * so it needs no lock.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_OPTIONS_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_OPTIONS_HPP

#include <cstdint>
#include <string>
#include <vector>

#include <job_launcher/impls/Options.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

// The file in the scratch path that keeps the refused submissions across a
// restart (watch/RefusedSubmissions.hpp).
constexpr const char* kRefusedSubmissionsFileName = "refused-submissions.json";

class Options : public OptionsBase
{
public:
   static Options& instance();

   const std::string& getApiUrl() const { return apiUrl_; }
   bool getVerifySslCerts() const { return verifySslCerts_; }
   const std::string& getCertificateAuthority() const { return certificateAuthority_; }
   uint32_t getFetchLimit() const { return fetchLimit_; }
   const std::string& getAuthToken() const { return authToken_; }
   uint32_t getWatchTimeoutSeconds() const { return watchTimeoutSeconds_; }
   const std::string& getProfileConfig() const { return profileConfig_; }
   const std::string& getKubernetesNamespace() const { return kubernetesNamespace_; }

   // The file of refused submissions.
   std::vector<std::string> getScratchFileNames() const override;

protected:
   core::ProgramStatus readPluginOptions(
      int argc, char** argv, const std::string& configFile, std::ostream& warnings,
      boost::program_options::options_description& frameworkOptions) override;

private:
   Options();

   uint32_t watchTimeoutSeconds_;
   std::string apiUrl_;
   bool verifySslCerts_;
   std::string certificateAuthority_;
   uint32_t fetchLimit_;
   std::string authToken_;
   std::string profileConfig_;
   std::string kubernetesNamespace_;
};

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
