// iperf3's error texts, as iperf3 3.12 and later write them, and what each is explained as.
#include "iperf_errors.h"

#include <gtest/gtest.h>

namespace vantor::report {
namespace {

TEST(IperfErrors, ExplainsTheCommonOnesInBothLanguages) {
  static const struct {
    const char* text;
    const char* zh;  // a phrase of the Chinese explanation; empty: none
    const char* en;
  } kCases[] = {
      {"iperf3 测试失败：unable to connect to server: Connection refused", "iperf3 -s）没有运行",
       "is not running"},
      // iperf3 3.16's wording of the same refusal.
      {"unable to connect to server - server may have stopped running or use a different port, "
       "firewall issue, etc.: Connection refused",
       "iperf3 -s）没有运行", "is not running"},
      {"the server is busy running a test. try again later", "一次只服务一个测试",
       "one test at a time"},
      {"unable to connect to server: Connection timed out", "连接超时", "timed out"},
      {"unable to receive control message: Connection reset by peer", "被切断", "was cut"},
      {"control socket has closed unexpectedly", "被切断", "was cut"},
      {"unable to send control message: Broken pipe", "被切断", "was cut"},
      // Native Windows builds of iperf3 pass on Winsock's words.
      {"unable to receive control message: An existing connection was forcibly closed by the "
       "remote host.",
       "被切断", "was cut"},
      {"unable to connect to server: No route to host", "没有通往服务器的路由", "no route"},
      {"unable to connect to server: Network is unreachable", "没有通往服务器的路由", "no route"},
      {"UNABLE TO CONNECT TO SERVER: CONNECTION REFUSED", "没有运行", "is not running"},
      // The client's own texts already say what happened in Chinese.
      {"iperf3 测试超时，请检查服务器和 TCP/UDP 测试端口。", "", ""},
      {"测试已取消，iperf3 已停止。", "", ""},
      {"parameter error - must either be a client (-c) or server (-s)", "", ""},
      {"", "", ""},
  };
  for (const auto& c : kCases) {
    const std::string zh = explainIperfError(c.text, Language::kChinese);
    const std::string en = explainIperfError(c.text, Language::kEnglish);
    if (*c.zh == '\0') {
      EXPECT_EQ(zh, "") << c.text;
      EXPECT_EQ(en, "") << c.text;
      continue;
    }
    EXPECT_TRUE(zh.starts_with("说明：")) << c.text << " -> " << zh;
    EXPECT_NE(zh.find(c.zh), std::string::npos) << c.text << " -> " << zh;
    EXPECT_TRUE(en.starts_with("what it means: ")) << c.text << " -> " << en;
    EXPECT_NE(en.find(c.en), std::string::npos) << c.text << " -> " << en;
  }
}

}  // namespace
}  // namespace vantor::report
