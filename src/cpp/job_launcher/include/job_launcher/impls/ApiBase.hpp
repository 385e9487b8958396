/*
 * ApiBase.hpp
 *
 * The abstract base of a plugin implementation: it holds the communicator
 * through which it answers the launcher and numbers every response it
 * builds. init is called once on the main thread, after the object is owned
 * by a boost::shared_ptr and before the communicator starts; it registers the
 * request handlers, which run later on the pool threads.
 */
#ifndef JOB_LAUNCHER_IMPLS_API_BASE_HPP
#define JOB_LAUNCHER_IMPLS_API_BASE_HPP

#include <atomic>
#include <cstdint>

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <shared_core/Error.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {

class IFrameworkCommunicator;

class ApiBase : public boost::enable_shared_from_this<ApiBase>, boost::noncopyable
{
public:
   virtual ~ApiBase();

   // A derived class calls the base first and returns its error if it fails.
   virtual core::Error init();

protected:
   explicit ApiBase(const boost::shared_ptr<IFrameworkCommunicator>& communicator);

   boost::shared_ptr<IFrameworkCommunicator> launcherCommunicator_;

   // Every response takes the value before a fetch-and-add of 1.
   std::atomic<uint64_t> responseId_;
};

} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
