// The UDP socket's descriptors are never inherited by child processes, and close() releases them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <set>

#include "platform/udp_socket.h"

namespace vantor {
namespace {

// Takes a snapshot of the open descriptors by probing each number with F_GETFD, which fails on one
// that is not open. The test subtracts the snapshot taken before a socket exists to find what the
// socket added.
std::set<int> openDescriptors() {
  std::set<int> fds;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // Bounds the probing: a limit of 1024 probes 0 to 1023, an unlimited one stops at 65535.
  const int max = lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > 65536
                      ? 65536
                      : static_cast<int>(lim.rlim_cur);
  for (int fd = 0; fd < max; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) fds.insert(fd);
  }
  return fds;
}

TEST(UdpSocketPosix, EveryDescriptorIsCloseOnExecAndReleasedOnClose) {
  // Connecting a UDP socket sends nothing, so no listener is needed on this port.
  const Ipv4Endpoint loopback{{127, 0, 0, 1}, 9};
  for (const bool connected : {true, false}) {
    SCOPED_TRACE(connected ? "connected" : "bound");
    const std::set<int> before = openDescriptors();
    auto socket = connected ? UdpSocket::connect(loopback)
                            : UdpSocket::bind(Ipv4Endpoint{loopback.address, 0});
    ASSERT_TRUE(socket.ok()) << socket.error().message;
    std::set<int> added;
    for (int fd : openDescriptors()) {
      if (!before.count(fd)) added.insert(fd);
    }
    // Without this, an empty set would let the flag check below pass vacuously.
    EXPECT_GE(added.size(), 1u);
    for (int fd : added) EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
    (*socket)->close();
    // The socket object is still alive here, so close() itself must have released the descriptors,
    // not the destructor.
    EXPECT_EQ(openDescriptors(), before);
  }
}

}  // namespace
}  // namespace vantor
