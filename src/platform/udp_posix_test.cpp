// The connected UDP socket's descriptors are never inherited by child processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <set>

#include "platform/udp.h"

namespace vantor {
namespace {

// Probes each descriptor number with F_GETFD, which fails for a number that is not open, so the
// set is a snapshot of what the process holds at this moment.
std::set<int> openDescriptors() {
  std::set<int> fds;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // An unlimited or very high limit is cut to 65536 probes; descriptors numbered from there on
  // would go unseen.
  const int max = lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > 65536
                      ? 65536
                      : static_cast<int>(lim.rlim_cur);
  for (int fd = 0; fd < max; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) fds.insert(fd);
  }
  return fds;
}

TEST(UdpConnectionPosix, EveryDescriptorIsCloseOnExecAndReleasedOnClose) {
  const std::set<int> before = openDescriptors();
  auto conn = UdpConnection::connect(Ipv4Endpoint{{127, 0, 0, 1}, 9});
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  std::set<int> added;
  for (int fd : openDescriptors()) {
    if (!before.count(fd)) added.insert(fd);
  }
  // Without a new descriptor the loop below would check nothing and still pass.
  EXPECT_GE(added.size(), 1u);
  for (int fd : added) EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  (*conn)->close();
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace vantor
