#include <job_launcher/impls/kubernetes/client/RequestGate.hpp>

#include <cerrno>
#include <utility>

#include <boost/asio/post.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

RequestGate::Pass::Pass(const std::shared_ptr<RequestGate>& gate, Priority priority)
   : gate_(gate), priority_(priority)
{}

RequestGate::Pass::~Pass()
{
   if (!released_.exchange(true))
      gate_->releasePlace(priority_, false);
}

void RequestGate::Pass::release()
{
   if (!released_.exchange(true))
      gate_->releasePlace(priority_, true);
}

RequestGate::RequestGate(boost::asio::io_context& ioContext, std::size_t limit,
                         std::size_t backgroundLimit, std::size_t backgroundShare)
   : ioContext_(ioContext), limit_(limit), backgroundLimit_(backgroundLimit),
     backgroundShare_(backgroundShare)
{}

core::Error RequestGate::stoppedError()
{
   // Expected: the plugin is stopping, and what did not go out then is
   // done again after the next start (a prune) or answered no more.
   core::Error error = core::systemError(
      ECANCELED, "Stopped before the request to the Kubernetes API server was sent",
      ERROR_LOCATION);
   error.setExpected();
   return error;
}

void RequestGate::enter(const Order& order, const Start& start, const Refuse& refuse)
{
   std::unique_lock<std::mutex> lock(mutex_);
   if (stopped_)
   {
      lock.unlock();
      boost::asio::post(ioContext_, [refuse] { refuse(stoppedError()); });
      return;
   }
   // A request that could start may still have to wait: those already
   // waiting for a place of its priority go first.
   std::deque<Waiting>& queue = order.priority == Priority::Prompt ? prompt_ : background_;
   if (queue.empty() && takePlace(order.priority))
   {
      lock.unlock();
      start(std::make_shared<Pass>(shared_from_this(), order.priority));
      return;
   }
   Waiting waiting{order.priority, start, refuse};
   if (order.followUp)
      queue.push_front(std::move(waiting));
   else
      queue.push_back(std::move(waiting));
}

std::size_t RequestGate::placesOwedToBackground() const
{
   if (background_.empty() || backgroundInFlight_ >= backgroundShare_)
      return 0;
   return backgroundShare_ - backgroundInFlight_;
}

bool RequestGate::takePlace(Priority priority)
{
   if (inFlight_ >= limit_)
      return false;
   if (priority == Priority::Background)
   {
      if (backgroundInFlight_ >= backgroundLimit_)
         return false;
      ++backgroundInFlight_;
   }
   else if (limit_ - inFlight_ <= placesOwedToBackground())
      return false;
   ++inFlight_;
   if (inFlight_ > mostInFlight_)
      mostInFlight_ = inFlight_;
   return true;
}

bool RequestGate::takeNext(Waiting& next)
{
   if (stopped_)
      return false;
   std::deque<Waiting>* queue = nullptr;
   // Background work that waits below its share goes first, so that
   // launcher requests that never stop coming do not hold it back for good;
   // beyond its share, it takes only places that no prompt request waits for.
   const bool backgroundFirst = placesOwedToBackground() > 0 || prompt_.empty();
   if (backgroundFirst && !background_.empty() && takePlace(Priority::Background))
      queue = &background_;
   else if (!prompt_.empty() && takePlace(Priority::Prompt))
      queue = &prompt_;
   if (queue == nullptr)
      return false;
   next = std::move(queue->front());
   queue->pop_front();
   return true;
}

void RequestGate::releasePlace(Priority priority, bool startNext)
{
   Waiting next;
   bool found = false;
   {
      std::lock_guard<std::mutex> lock(mutex_);
      --inFlight_;
      if (priority == Priority::Background)
         --backgroundInFlight_;
      if (startNext)
         found = takeNext(next);
   }
   // On the releasing thread: the start only sets its client going, and
   // the client calls no handler before execute has returned.
   if (found)
      next.start(std::make_shared<Pass>(shared_from_this(), next.priority));
}

void RequestGate::stop()
{
   std::deque<Waiting> dropped;
   {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
      dropped.swap(prompt_);
      for (Waiting& waiting : background_)
         dropped.push_back(std::move(waiting));
      background_.clear();
   }
   for (const Waiting& waiting : dropped)
      waiting.refuse(stoppedError());
}

std::size_t RequestGate::inFlight() const
{
   std::lock_guard<std::mutex> lock(mutex_);
   return inFlight_;
}

std::size_t RequestGate::waiting() const
{
   std::lock_guard<std::mutex> lock(mutex_);
   return prompt_.size() + background_.size();
}

std::size_t RequestGate::mostInFlight() const
{
   std::lock_guard<std::mutex> lock(mutex_);
   return mostInFlight_;
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
