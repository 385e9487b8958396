#include <job_launcher/impls/kubernetes/client/KubernetesApi.hpp>

#include <cerrno>
#include <memory>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/lock_guard.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/NoThrow.hpp>
#include <shared_core/SafeConvert.hpp>

#include <core/Base64.hpp>
#include <core/StringUtils.hpp>
#include <core/UntrustedText.hpp>
#include <core/http/TlsClientContext.hpp>
#include <core/http/URL.hpp>

#include "client/ApiUrlCheck.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

namespace {

bool isHttps(const std::string& protocol)
{
   return boost::algorithm::to_lower_copy(protocol) == "https";
}

bool isHttp(const std::string& protocol)
{
   return boost::algorithm::to_lower_copy(protocol) == "http";
}

// Marks the error of a synchronous call that a stop cut short or refused.
const char* const kInterruptedProperty = "Interrupted";

// How to make the option's value, said by every refusal of it.
const char* const kCertificateAuthorityHint =
   "the option takes the base64 text of the authority's PEM file, as base64 -w0 ca.crt "
   "prints it";

// A value of certificate-authority that names a file rather than holding
// it: base64 text of a PEM file always begins with "LS0t" ("---").
bool looksLikePath(const std::string& value)
{
   return !value.empty() && (value[0] == '/' || value[0] == '~' || value[0] == '.');
}

core::Error certificateAuthorityError(const std::string& value, const std::string& problem,
                                      const core::Error& cause)
{
   std::string description;
   if (looksLikePath(value))
   {
      description = "certificate-authority \"" + core::string_utils::quoteUntrustedText(value) +
                    "\" looks like a file path: " + kCertificateAuthorityHint;
   }
   else
   {
      description = problem + ": " + kCertificateAuthorityHint;
   }
   return cause ? core::systemError(EINVAL, description, cause, ERROR_LOCATION)
                : core::systemError(EINVAL, description, ERROR_LOCATION);
}

} // anonymous namespace

KubernetesApi::KubernetesApi(boost::asio::io_context& ioService, const std::string& apiUrl,
                             const std::string& authToken, const std::string& namespaceName,
                             bool verifySsl, const std::string& certificateAuthority,
                             uint32_t fetchLimit)
   : ioService_(ioService), apiUrl_(apiUrl), authToken_(authToken), namespaceName_(namespaceName),
     verifySsl_(verifySsl), certificateAuthority_(certificateAuthority),
     authorizationHeader_("Bearer " + authToken), fetchLimit_(fetchLimit),
     limitParameter_("limit=" + core::safe_convert::numberToString(fetchLimit, true)),
     gate_(std::make_shared<RequestGate>(ioService))
{
   // A server or proxy may echo the request back in a body or a status
   // line; no quoted text of its may show the token.
   core::string_utils::addRedactedText(authToken_);
}

KubernetesApi::~KubernetesApi()
{
   // A waiting call's start refers to this object.
   stopRequests();
}

void KubernetesApi::stopRequests() noexcept
{
   // The waiting calls' error handlers run here, and a stop must not throw.
   core::runWithoutThrowing("answering the Kubernetes calls that wait at the stop",
                            [this]() { gate_->stop(); });
}

core::Error KubernetesApi::initialize()
{
   core::Error error = checkSettings();
   if (error)
      return error;

   if (isHttp(protocol_))
   {
      core::log::logWarningMessage(
         "The Kubernetes API URL uses plain http: the auth-token travels unencrypted to " + host_,
         ERROR_LOCATION);
   }
   else if (!verifySsl_)
   {
      core::log::logWarningMessage(
         "verify-ssl-certs is off: the certificate of the Kubernetes API server is not checked",
         ERROR_LOCATION);
   }
   const std::string droppedSegment = apiUrlPrefixWarning(apiUrl_);
   if (!droppedSegment.empty())
      core::log::logWarningMessage(droppedSegment, ERROR_LOCATION);
   if (authToken_.empty())
   {
      core::log::logWarningMessage(
         "auth-token is empty: the plugin calls the Kubernetes API without credentials, which a "
         "cluster that checks who calls refuses",
         ERROR_LOCATION);
   }
   return core::Success();
}

core::Error KubernetesApi::checkSettings()
{
   core::Error error = parseUrl();
   if (!error)
      error = decodeCertificateAuthority();
   if (!error)
      error = createTlsContext();
   return error;
}

core::Error KubernetesApi::createTlsContext()
{
   if (!usesTls())
      return core::Success();
   try
   {
      tlsContext_ =
         std::make_shared<core::http::TlsClientContext>(verifySsl_, certificateAuthority_);
   }
   catch (const boost::system::system_error& e)
   {
      return core::Error(e.code(), ERROR_LOCATION);
   }
   return core::Success();
}

core::Error KubernetesApi::parseUrl()
{
   // The token goes to the host parsed here: a URL that another reader
   // could take for another host is refused first.
   core::Error error = checkApiUrl(apiUrl_);
   if (error)
      return error;

   core::http::URL url(apiUrl_);
   protocol_ = url.protocol();
   // The host part may hold an IPv6 address in brackets ("[::1]:6443").
   host_ = url.hostName();
   port_ = url.port();
   if (port_.empty())
      port_ = isHttp(protocol_) ? "80" : "443";
   path_ = url.path();
   hostHeader_ = core::http::URL::hostPart(host_, port_);
   return core::Success();
}

core::Error KubernetesApi::decodeCertificateAuthority()
{
   if (certificateAuthority_.empty())
      return core::Success();

   std::string decoded;
   core::Error error = core::base64::decode(certificateAuthority_, &decoded);
   if (error)
   {
      return certificateAuthorityError(certificateAuthority_,
                                       "Could not base64 decode certificate-authority", error);
   }
   // Text that is no PEM would only make every TLS handshake fail later, as
   // an unknown issuer.
   if (decoded.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
   {
      return certificateAuthorityError(
         certificateAuthority_,
         "certificate-authority does not decode to a PEM certificate (no BEGIN CERTIFICATE line)",
         core::Success());
   }
   certificateAuthority_ = decoded;
   return core::Success();
}

bool KubernetesApi::usesTls() const
{
   return isHttps(protocol_);
}

std::string KubernetesApi::buildUri(const std::string& relativePath) const
{
   core::http::URL url(core::http::URL::complete(apiUrl_, relativePath));
   if (url.protocol().empty() || url.host().empty())
      return relativePath;
   return url.path();
}

std::string KubernetesApi::buildUrl(const std::string& relativePath) const
{
   std::string complete = core::http::URL::complete(apiUrl_, relativePath);
   core::http::URL url(complete);
   if (url.protocol().empty() || url.host().empty())
      return relativePath;
   return complete;
}

core::Error KubernetesApi::interruptedError(const core::ErrorLocation& location)
{
   core::Error error =
      core::systemError(ECANCELED, "Stopped before the Kubernetes API server answered", location);
   error.addProperty(kInterruptedProperty, std::string("true"));
   return error;
}

bool KubernetesApi::isInterruption(const core::Error& error)
{
   return error.getProperty(kInterruptedProperty) == "true";
}

std::string KubernetesApi::namespacePath(const std::string& prefix, const std::string& rest) const
{
   return prefix + "/namespaces/" + namespaceName_ + "/" + rest;
}

core::Error KubernetesApi::beginSyncRun(boost::asio::io_context* pContext)
{
   boost::lock_guard<boost::mutex> lock(syncMutex_);
   if (syncInterrupted_)
      return interruptedError(ERROR_LOCATION);
   syncContext_ = pContext;
   return core::Success();
}

core::Error KubernetesApi::endSyncRun(const core::Error& runError)
{
   boost::lock_guard<boost::mutex> lock(syncMutex_);
   syncContext_ = nullptr;
   if (!runError && syncInterrupted_)
      return interruptedError(ERROR_LOCATION);
   return runError;
}

void KubernetesApi::interruptSyncCalls()
{
   boost::lock_guard<boost::mutex> lock(syncMutex_);
   syncInterrupted_ = true;
   // The exchanges still open on it are dropped with the context.
   if (syncContext_)
      syncContext_->stop();
}

core::Error KubernetesApi::runToCompletion(boost::asio::io_context& ioService)
{
   try
   {
      ioService.run();
   }
   catch (const boost::system::system_error& e)
   {
      return core::Error(e.code(), ERROR_LOCATION);
   }
   return core::Success();
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
