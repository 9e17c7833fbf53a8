// The child-process runner on POSIX systems: sockets are kept out of the child as well.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/process.h"
#include "tests/helpers/test_support.h"

namespace vantor {
namespace {

// A socket of this process that is not marked close-on-exec stays out of the child too.
TEST(Process, ChildInheritsNoSocket) {
  const int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sock, 0);
  std::string out;
  ProcessSpec spec;
  spec.program = testing::childHelperPath();
  spec.arguments = {"--report"};
  spec.stdoutSink = [&](std::string_view chunk) {
    out.append(chunk);
    return SinkWrite{chunk.size(), std::nullopt};
  };
  const auto err = runProcess(Context::background(), spec);
  ::close(sock);
  ASSERT_FALSE(err) << err->message;
  EXPECT_THAT(out, ::testing::HasSubstr(R"("fds":[0,1,2])"));
}

}  // namespace
}  // namespace vantor
