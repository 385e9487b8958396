#include <job_launcher/impls/kubernetes/client/KubernetesApi.hpp>

#include <memory>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <core/http/Request.hpp>
#include <core/http/RequestLimits.hpp>
#include <core/http/TcpIpAsyncClient.hpp>
#include <core/http/TcpIpAsyncClientSsl.hpp>
#include <core/http/URL.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

KubernetesApi::StreamHandleImpl::StreamHandleImpl(
   const std::weak_ptr<core::http::IAsyncClient>& client)
   : client_(client)
{}

KubernetesApi::StreamHandleImpl::~StreamHandleImpl()
{
   if (std::shared_ptr<core::http::IAsyncClient> client = client_.lock())
      client->close();
}

void KubernetesApi::StreamHandleImpl::resume()
{
   if (std::shared_ptr<core::http::IAsyncClient> client = client_.lock())
      client->resumeChunkDelivery();
}

std::shared_ptr<core::http::IAsyncClient> KubernetesApi::createClient(
   boost::asio::io_context& ioService)
{
   std::shared_ptr<core::http::IAsyncClient> client;
   if (usesTls())
   {
      client = std::make_shared<core::http::TcpIpAsyncClientSsl>(
         ioService, tlsContext_, host_, port_,
         boost::posix_time::time_duration(boost::posix_time::pos_infin), std::string());
   }
   else
   {
      client = std::make_shared<core::http::TcpIpAsyncClient>(ioService, host_, port_);
   }

   client->setLimits(callLimits());

   core::http::Request& request = client->request();
   request.setHeader("Content-Type", "application/json");
   request.setHeader("Authorization", authorizationHeader_);
   request.setHeader("Host", hostHeader_);
   return client;
}

core::http::RequestLimits KubernetesApi::callLimits() const
{
   // The answer head's limit counts for a streaming call only, which adds
   // the idle limit it has.
   core::http::RequestLimits limits;
   limits.connect = timeLimits_.connect;
   limits.response = timeLimits_.answer;
   limits.responseHead = timeLimits_.streamHead;
   limits.idle = core::http::RequestLimits::kNoLimit;
   return limits;
}

std::shared_ptr<core::http::IAsyncClient> KubernetesApi::createClient()
{
   return createClient(ioService_);
}

void KubernetesApi::admit(boost::asio::io_context& ioService, const Order& order,
                          const RequestGate::Start& start, const ErrorHandler& onError)
{
   // A private context serves one synchronous call at a time on the main
   // thread; and the shared context may not run yet while one does, so a
   // synchronous call never waits for a place the shared one holds.
   if (&ioService != &ioService_)
      start(RequestGate::PassPtr());
   else
      gate_->enter(order, start, onError);
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
