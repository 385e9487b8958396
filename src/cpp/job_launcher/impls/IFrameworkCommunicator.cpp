/*
 * Gives each framework communicator its own boost::asio I/O context, created on construction; this
 * code does not run it.
 */
#include <job_launcher/impls/IFrameworkCommunicator.hpp>

#include <boost/asio/io_context.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {

IFrameworkCommunicator::IFrameworkCommunicator() : ioContext_(new boost::asio::io_context()) {}

IFrameworkCommunicator::~IFrameworkCommunicator() = default;

} // namespace impls
} // namespace job_launcher
} // namespace tavrind
