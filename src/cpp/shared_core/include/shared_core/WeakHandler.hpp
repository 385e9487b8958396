/*
 * WeakHandler.hpp
 *
 * "Call me if I'm still alive": weakHandler(self, &T::onX, bound...) makes a
 * copyable callable that holds the object weakly. Called, it locks the
 * pointer and, while the object exists, calls self->onX(bound..., args...):
 * the bound arguments first, then the call's own, as std::bind_front would.
 * Once the object is gone it does nothing, or runs the fallback given to
 * orElse (for example a log line saying so). The member runs on the calling
 * thread and the handler holds the object strongly only for that call, so a
 * pending completion never keeps its object alive. Works with boost:: and
 * std:: shared pointers; a handler may be copied and called from any thread.
 */
#ifndef SHARED_CORE_WEAK_HANDLER_HPP
#define SHARED_CORE_WEAK_HANDLER_HPP

#include <functional>
#include <memory>
#include <tuple>
#include <utility>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

namespace tavrind {
namespace core {

template<typename WeakPtr, typename Member, typename... Bound>
class WeakHandler
{
public:
   WeakHandler(WeakPtr weak, Member member, std::tuple<Bound...> bound)
      : weak_(std::move(weak)), member_(member), bound_(std::move(bound))
   {}

   // The same handler, running the fallback when the object is gone.
   WeakHandler orElse(const std::function<void()>& fallback) const
   {
      WeakHandler handler = *this;
      handler.fallback_ = fallback;
      return handler;
   }

   template<typename... Args>
   void operator()(Args&&... args) const
   {
      if (auto self = weak_.lock())
      {
         std::apply(
            [&](const Bound&... bound) {
               ((*self).*member_)(bound..., std::forward<Args>(args)...);
            },
            bound_);
      }
      else if (fallback_)
      {
         fallback_();
      }
   }

private:
   WeakPtr weak_;
   Member member_;
   std::tuple<Bound...> bound_;
   std::function<void()> fallback_;
};

template<typename T, typename Member, typename... Bound>
WeakHandler<boost::weak_ptr<T>, Member, std::decay_t<Bound>...> weakHandler(
   const boost::shared_ptr<T>& self, Member member, Bound&&... bound)
{
   return {boost::weak_ptr<T>(self), member, std::make_tuple(std::forward<Bound>(bound)...)};
}

template<typename T, typename Member, typename... Bound>
WeakHandler<std::weak_ptr<T>, Member, std::decay_t<Bound>...> weakHandler(
   const std::shared_ptr<T>& self, Member member, Bound&&... bound)
{
   return {std::weak_ptr<T>(self), member, std::make_tuple(std::forward<Bound>(bound)...)};
}

} // namespace core
} // namespace tavrind

#endif
