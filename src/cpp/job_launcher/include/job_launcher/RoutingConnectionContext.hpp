/*
 * RoutingConnectionContext.hpp
 *
 * What the launcher library knows of one routed connection: its number and
 * the name of the peer it serves. A plain value; the owner decides who may
 * read it.
 */
#ifndef JOB_LAUNCHER_ROUTING_CONNECTION_CONTEXT_HPP
#define JOB_LAUNCHER_ROUTING_CONNECTION_CONTEXT_HPP

#include <cstdint>
#include <string>

namespace tavrind {
namespace job_launcher {

struct RoutingConnectionContext
{
   uint64_t connectionId = 0;
   std::string peerName;
};

} // namespace job_launcher
} // namespace tavrind

#endif
