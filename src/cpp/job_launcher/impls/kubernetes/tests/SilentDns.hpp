/*
 * SilentDns.hpp
 *
 * A private user, mount and network namespace whose DNS server never
 * answers: 127.0.0.1:53 is a UDP socket that takes every query and is never
 * read, and /etc/resolv.conf, bind-mounted inside, names it. A host-name
 * look-up there waits for the C library's whole retry schedule, as one
 * against an unreachable DNS server does in a cluster.
 *
 * A forked child enters it: prepare() runs in the test process before the
 * fork, enter() in the single-threaded child after it, with system calls
 * only. allowed() asks a child of its own whether the system lets a process
 * do so at all. The socket stays open across an exec, so a program the
 * child runs keeps the silent server alive until it exits.
 */
#ifndef KUBERNETES_TESTS_SILENT_DNS_HPP
#define KUBERNETES_TESTS_SILENT_DNS_HPP

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <test_support/TempDir.hpp>
#include <test_support/TestChild.hpp>

namespace tavrind {
namespace test {

class SilentDns
{
public:
   explicit SilentDns(const TempDir& dir)
      : resolvConf_(dir.file("resolv.conf")), uidMap_("0 " + std::to_string(::getuid()) + " 1\n"),
        gidMap_("0 " + std::to_string(::getgid()) + " 1\n")
   {
      std::ofstream(resolvConf_) << "nameserver 127.0.0.1\noptions timeout:5 attempts:3\n";
   }

   // True when a child could enter the namespace.
   bool allowed() const
   {
      TestChild probe([this](int fd) { report(fd, enter() ? 1 : 0); });
      return probe.read(std::chrono::seconds(10)) == 1;
   }

   // In the forked child only.
   bool enter() const
   {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0)
         return false;
      if (!writeFile("/proc/self/setgroups", "deny") || !writeFile("/proc/self/uid_map", uidMap_) ||
          !writeFile("/proc/self/gid_map", gidMap_))
         return false;
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(resolvConf_.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
         return false;
      return loopbackUp() && listenSilently();
   }

private:
   static bool writeFile(const char* path, const std::string& text)
   {
      const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
      if (fd < 0)
         return false;
      const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
      ::close(fd);
      return written;
   }

   static bool loopbackUp()
   {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0)
         return false;
      ifreq request;
      std::memset(&request, 0, sizeof(request));
      std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
      bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
      request.ifr_flags |= IFF_UP;
      up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
      ::close(fd);
      return up;
   }

   static bool listenSilently()
   {
      // Left open on purpose, and without close-on-exec.
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      if (fd < 0)
         return false;
      sockaddr_in address;
      std::memset(&address, 0, sizeof(address));
      address.sin_family = AF_INET;
      address.sin_port = htons(53);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      return ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
   }

   const std::string resolvConf_;
   const std::string uidMap_;
   const std::string gidMap_;
};

// True once the silent server of the process's network namespace holds a
// query: its receive queue in /proc/PID/net/udp is no longer empty.
inline bool silentDnsWasAsked(pid_t pid)
{
   std::ifstream table("/proc/" + std::to_string(pid) + "/net/udp");
   std::string line;
   while (std::getline(table, line))
   {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      // "0100007F:0035" is 127.0.0.1:53; queues is "tx:rx" in hexadecimal.
      const std::size_t colon = queues.find(':');
      if (local == "0100007F:0035" && colon != std::string::npos &&
          std::stoul(queues.substr(colon + 1), nullptr, 16) > 0)
         return true;
   }
   return false;
}

} // namespace test
} // namespace tavrind

#endif
