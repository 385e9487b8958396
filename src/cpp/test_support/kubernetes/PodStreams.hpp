/*
 * PodStreams.hpp
 *
 * The exec and attach websockets of the fake API server: one session per
 * upgraded connection, websocketpp's server role over the connection's own
 * bytes (its iostream transport), and the record of every session that
 * tests read and steer. An exec session plays the pod's shell as its script
 * says and reports its end as the chosen channel protocol does. Internal to tavrind_test_kubernetes.
 *
 * A session runs on its HTTP connection's strand; the connection holds it
 * (through the handlers it took over the bytes with) until it closes. The
 * record may be used from any thread; its mutex guards the records and the
 * sessions' weak pointers, and no session code runs while it is held.
 */
#ifndef TEST_SUPPORT_KUBERNETES_POD_STREAMS_HPP
#define TEST_SUPPORT_KUBERNETES_POD_STREAMS_HPP

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <test_support/http/HttpTestServer.hpp>
#include <test_support/kubernetes/FakeKubernetesApi.hpp>

namespace tavrind {
namespace test {
namespace kubernetes {

class PodStreamSession;

class PodStreamLog
{
public:
   size_t opened(PodStreamRecord record, std::weak_ptr<PodStreamSession> session);
   void received(size_t index, const std::string& message, bool binary);
   void closed(size_t index, int clientCloseCode);

   std::vector<PodStreamRecord> records() const;

   template<typename Predicate>
   bool waitFor(std::chrono::milliseconds timeout, Predicate predicate) const
   {
      std::unique_lock<std::mutex> lock(mutex_);
      return changed_.wait_for(lock, timeout, [&] { return predicate(records_); });
   }

   // Empty when there is no such session or it has ended.
   std::shared_ptr<PodStreamSession> session(size_t index) const;

private:
   mutable std::mutex mutex_;
   mutable std::condition_variable changed_;
   std::vector<PodStreamRecord> records_;
   std::vector<std::weak_ptr<PodStreamSession>> sessions_;
};

// The subprotocol of an exec websocket, from the offer of the client's
// "Sec-WebSocket-Protocol" header (comma-separated, in its order of
// preference): the first offered that the server speaks, or none when
// nothing is offered or the server speaks none (it ignores the offer).
// False when only others are offered.
bool choosePodStreamSubprotocol(const std::string& offered, const std::vector<std::string>& spoken,
                                std::string* pChosen);

// Upgrades the request's connection and serves the websocket by the script.
void startPodStream(const http::RecordedRequest& request,
                    const std::shared_ptr<http::ResponseStream>& stream, PodStreamRecord record,
                    const PodStreamScript& script, const std::shared_ptr<PodStreamLog>& log);

// From any thread: a binary message, or a close, on the session.
void sendOnSession(const std::shared_ptr<PodStreamSession>& session, const std::string& message);
void closeSession(const std::shared_ptr<PodStreamSession>& session, int code);

} // namespace kubernetes
} // namespace test
} // namespace tavrind

#endif
