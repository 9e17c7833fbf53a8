// The probe server's command line, its key sources and the program's exit statuses.
#include "server_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/env.h"
#include "server_key.h"
#include "server_main.h"

namespace vantor {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

// At 27 bytes this key is inside the 16 to 512 byte limit, so a run that is given it and still
// fails must fail for another reason than its key.
const std::string kKey = "0123456789abcdef-server-key";

// An empty argument list parses, so each value checked here is a default. The late delay is 2500
// ms even though lateEvery is 0: the two are set by separate options, and a default for one says
// nothing about the other.
TEST(ServerOptions, DefaultsServeLoopbackWithoutFaults) {
  auto options = parseServerOptions({});
  ASSERT_TRUE(options.ok());
  const ServerConfig& c = options->config;
  EXPECT_EQ(c.listen.text(), "127.0.0.1:58761");
  EXPECT_EQ(c.maxSkew, 300s);
  EXPECT_EQ(c.idleTimeout, 120s);
  EXPECT_EQ(c.maxSessions, 1024u);
  EXPECT_EQ(c.dropHellos, 0u);
  EXPECT_EQ(c.dropEchoPercent, 0u);
  EXPECT_EQ(c.echoDelay, 0ms);
  EXPECT_EQ(c.lateEvery, 0u);
  EXPECT_EQ(c.lateDelay, 2500ms);
  // The three switches share one check, which fails as soon as one of them is on but does not tell
  // which.
  EXPECT_FALSE(c.duplicateEchoes || c.corruptMac || c.silent);
  EXPECT_FALSE(options->log || options->help || options->keyFile.has_value());
}

// The list mixes the accepted spellings on purpose: one dash or two, a value after "=" or in the
// next argument, and switches between options that take values. Many numbers sit on the end of
// their range, such as 86400 for --idle-timeout and 1 for --max-sessions. The test never creates
// /tmp/k, so parsing has to succeed without that file.
TEST(ServerOptions, SetsEveryOption) {
  auto options = parseServerOptions({"--listen",
                                     "127.0.0.2:0",
                                     "-key-file=/tmp/k",
                                     "--max-skew=0",
                                     "--idle-timeout",
                                     "86400",
                                     "--max-sessions",
                                     "1",
                                     "--max-per-address=5",
                                     "--hello-rate=0",
                                     "--threads",
                                     "64",
                                     "--log",
                                     "--log-interval",
                                     "0",
                                     "--drop-hellos",
                                     "1000000000",
                                     "--drop-echo-percent",
                                     "100",
                                     "--seed",
                                     "18446744073709551615",
                                     "--echo-delay-ms",
                                     "60000",
                                     "--late-every",
                                     "3",
                                     "--late-ms",
                                     "2100",
                                     "--duplicate-echoes",
                                     "--corrupt-mac",
                                     "-silent",
                                     "--help"});
  // The checks below read the parsed options through the result, so a failed parse has to end the
  // test here, with the parser's own message.
  ASSERT_TRUE(options.ok()) << options.error().message;
  const ServerConfig& c = options->config;
  EXPECT_EQ(c.listen.text(), "127.0.0.2:0");
  EXPECT_EQ(options->keyFile, "/tmp/k");
  EXPECT_EQ(c.maxSkew, 0s);
  EXPECT_EQ(c.idleTimeout, 86400s);
  EXPECT_EQ(c.maxSessions, 1u);
  EXPECT_EQ(c.maxPerAddress, 5u);
  EXPECT_EQ(c.helloRate, 0u);
  EXPECT_EQ(c.threads, 64u);
  EXPECT_EQ(options->logInterval, 0s);
  EXPECT_EQ(c.dropHellos, 1'000'000'000u);
  EXPECT_EQ(c.dropEchoPercent, 100u);
  // This is 2^64 - 1, the largest 64-bit unsigned number; a parser that went through a signed or
  // floating type would lose it. One more, ending in 616, is refused in the next test.
  EXPECT_EQ(c.seed, 18446744073709551615u);
  EXPECT_EQ(c.echoDelay, 60000ms);
  EXPECT_EQ(c.lateEvery, 3u);
  EXPECT_EQ(c.lateDelay, 2100ms);
  EXPECT_TRUE(c.duplicateEchoes && c.corruptMac && c.silent);
  EXPECT_TRUE(options->log && options->help);
}

// Each text is compared whole, so a change of wording or of a range in the parser has to be made
// here too. Note the near misses: "--drop-hellos=" has an empty value and is told the range, while
// a final "--listen" has no value at all. "-1" after --drop-hellos is taken as its value, not as
// another option. An option given with one dash, as in "-token=...", is still named with two, and
// the refusals of --key and --token leave out the value that was given.
TEST(ServerOptions, RefusesBadArgumentsWithClearMessages) {
  static const struct {
    std::vector<std::string> args;
    std::string_view want;
  } kCases[] = {
      {{"--drop-hellos", "abc"},
       "invalid value \"abc\" for --drop-hellos: expected a whole number from 0 to 1000000000"},
      {{"--drop-hellos="},
       "invalid value \"\" for --drop-hellos: expected a whole number from 0 to 1000000000"},
      {{"--drop-hellos", "-1"},
       "invalid value \"-1\" for --drop-hellos: expected a whole number from 0 to 1000000000"},
      {{"--drop-hellos", "+1"},
       "invalid value \"+1\" for --drop-hellos: expected a whole number from 0 to 1000000000"},
      {{"--drop-hellos", "1.5"},
       "invalid value \"1.5\" for --drop-hellos: expected a whole number from 0 to 1000000000"},
      {{"--drop-hellos", " 1"},
       "invalid value \" 1\" for --drop-hellos: expected a whole number from 0 to 1000000000"},
      {{"--drop-hellos", "0x10"},
       "invalid value \"0x10\" for --drop-hellos: expected a whole number from 0 to 1000000000"},
      {{"--drop-echo-percent", "101"},
       "invalid value \"101\" for --drop-echo-percent: expected a whole number from 0 to 100"},
      {{"--seed", "18446744073709551616"},
       "invalid value \"18446744073709551616\" for --seed: expected a whole number from 0 to "
       "18446744073709551615"},
      {{"--echo-delay-ms", "60001"},
       "invalid value \"60001\" for --echo-delay-ms: expected a whole number from 0 to 60000"},
      {{"--idle-timeout", "0"},
       "invalid value \"0\" for --idle-timeout: expected a whole number from 1 to 86400"},
      {{"--max-sessions", "0"},
       "invalid value \"0\" for --max-sessions: expected a whole number from 1 to 1000000"},
      {{"--late-ms", "1e3"},
       "invalid value \"1e3\" for --late-ms: expected a whole number from 0 to 60000"},
      {{"--listen", "localhost:58761"},
       "invalid value \"localhost:58761\" for --listen: expected an IPv4 address and port such "
       "as 127.0.0.1:58761"},
      {{"--listen", "127.0.0.1"},
       "invalid value \"127.0.0.1\" for --listen: expected an IPv4 address and port such as "
       "127.0.0.1:58761"},
      {{"--key-file="}, "invalid value \"\" for --key-file: expected a file path"},
      {{"--listen"}, "flag needs a value: --listen"},
      {{"--late-every"}, "flag needs a value: --late-every"},
      {{"--silent=true"}, "flag takes no value: --silent"},
      {{"--frobnicate"}, "unknown flag: --frobnicate"},
      {{"--key", "0123456789abcdef"},
       "--key is not accepted: the key never comes from the command line; set PROBE_TOKEN or "
       "use --key-file PATH"},
      {{"-token=0123456789abcdef"},
       "--token is not accepted: the key never comes from the command line; set PROBE_TOKEN or "
       "use --key-file PATH"},
      {{"serve"}, "unexpected argument \"serve\""},
      {{"--log", "--"}, "unexpected argument \"--\""},
      {{"-"}, "unexpected argument \"-\""},
      {{"--replace"}, "--replace goes with --generate-key FILE"},
      {{"--generate-key", "-", "--replace"}, "--replace goes with --generate-key FILE"},
  };
  // Each case goes through the parser alone and then through the whole program, which must report
  // the same text.
  for (const auto& c : kCases) {
    auto options = parseServerOptions(c.args);
    ASSERT_FALSE(options.ok()) << c.want;
    EXPECT_EQ(options.error().message, c.want);

    std::ostringstream out, err;
    // The key is a usable one, so status 2 can only come from the arguments. Nothing here could
    // stop a server, so the call has to return by itself; an argument accepted by mistake may show
    // up as a test that hangs.
    EXPECT_EQ(runProbeServer(c.args, kKey, out, err, Context::background()), 2) << c.want;
    // Bad arguments add a second line that points to --help. Errors about the key itself, tested
    // further down, end with status 2 as well but without that line.
    EXPECT_EQ(err.str(), "vantor-probe-server: " + std::string(c.want) +
                             "\nRun vantor-probe-server --help for the options.\n");
    EXPECT_EQ(out.str(), "");
  }
}

// A temporary folder of its own for key files, removed at the end.
class KeyFiles : public testing::Test {
 protected:
  // The process id in the name keeps test programs that run at the same time out of each other's
  // folder. Tests within one process share the name, so each one starts by emptying it.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vantor-probe-server-keys-" + std::to_string(processId()));
    // An earlier process with the same id may have died before its TearDown and left files behind.
    // A folder that does not exist is no error here.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Binary mode keeps the bytes as given, which the cases with "\r\n" and with exact file sizes
  // rely on. The stream is a temporary, closed at the end of its statement, so the content is in
  // the file before the path is returned. A second call with the same name replaces the content.
  std::string write(const std::string& name, const std::string& content) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  std::filesystem::path dir_;
};

// The key's bytes have no terminating zero to rely on, so the size is passed along. The result
// must hold a key: callers check that first when it is in doubt.
std::string keyText(const Result<SecretBytes>& key) {
  return std::string(reinterpret_cast<const char*>(key->data()), key->size());
}

// The 16 to 512 byte limit counts bytes after trimming: six Chinese characters of three bytes each
// make 18 and pass. The 4096 byte limit counts the file as it is: 16 key bytes and 4080 newlines
// are accepted, one more newline is not. A given file is the only source, so a bad one fails even
// with a good token beside it. An empty token counts as none, while one of 20 spaces is a key that
// is too short.
TEST_F(KeyFiles, TakesTrimmedKeysOfSixteenToFiveHundredTwelveBytes) {
  const std::string k16(16, 'k'), k512(512, 'k');
  // U+3000 takes three bytes in UTF-8, so trimming has to know it as a whole character and not
  // only look for ASCII white space.
  const std::string ideographicSpace = "\u3000";
  static const std::string kLength = " must be 16 to 512 bytes long once white space is trimmed";
  const struct {
    const char* name;
    std::optional<std::string> file;  // content of the key file, when one is given
    std::optional<std::string> token;
    std::optional<std::string> want;  // the key, or else
    std::string error;                // the error
  } kCases[] = {
      {"token", std::nullopt, k16, k16, ""},
      {"token with spaces", std::nullopt, " \t" + k16 + "\r\n", k16, ""},
      {"token with ideographic spaces", std::nullopt, ideographicSpace + k16 + ideographicSpace,
       k16, ""},
      {"token of 512 bytes", std::nullopt, k512, k512, ""},
      {"six Chinese characters", std::nullopt, "测试密钥长度", "测试密钥长度", ""},
      {"token of 15 bytes", std::nullopt, k16.substr(1), std::nullopt,
       "the key in PROBE_TOKEN" + kLength},
      {"token of 513 bytes", std::nullopt, k512 + "k", std::nullopt,
       "the key in PROBE_TOKEN" + kLength},
      {"token of spaces", std::nullopt, std::string(20, ' '), std::nullopt,
       "the key in PROBE_TOKEN" + kLength},
      {"no token", std::nullopt, std::nullopt, std::nullopt,
       "no key: set PROBE_TOKEN or use --key-file PATH"},
      {"empty token", std::nullopt, "", std::nullopt,
       "no key: set PROBE_TOKEN or use --key-file PATH"},
      {"file with a newline", k16 + "\n", std::nullopt, k16, ""},
      {"file wins over token", k512 + "\r\n", k16, k512, ""},
      {"file of 15 bytes", k16.substr(1) + "\n", k16, std::nullopt, kLength},
      {"empty file", "", k16, std::nullopt, kLength},
      {"file of 4096 bytes", k16 + std::string(4096 - 16, '\n'), std::nullopt, k16, ""},
      {"file of 4097 bytes", k16 + std::string(4097 - 16, '\n'), std::nullopt, std::nullopt,
       "is larger than 4096 bytes"},
  };
  // All cases write to the same file name, each replacing the content of the one before. The test
  // for a file is whether content is present, not whether it is empty, so the "empty file" case
  // does create a file of 0 bytes.
  for (const auto& c : kCases) {
    std::optional<std::string> path;
    if (c.file) path = write("key", *c.file);
    auto key = loadServerKey(path, c.token);
    if (c.want) {
      ASSERT_TRUE(key.ok()) << c.name << ": " << key.error().message;
      EXPECT_EQ(keyText(key), *c.want) << c.name;
    } else {
      ASSERT_FALSE(key.ok()) << c.name;
      // Only a part is compared, because messages about a file may also hold its path, which
      // differs from run to run.
      EXPECT_THAT(key.error().message, HasSubstr(c.error)) << c.name;
      // An error must not repeat the token it refuses. Short tokens are left out because the check
      // would mean nothing for them: the empty string is found in every text, so that case would
      // always fail.
      if (c.token && c.token->size() >= 8) {
        EXPECT_THAT(key.error().message, testing::Not(HasSubstr(*c.token))) << c.name;
      }
    }
  }
}

// A good token is passed as well, to show that a missing key file is an error and not a reason to
// fall back on the token.
TEST_F(KeyFiles, AKeyFileThatCannotBeOpenedIsNamedWithTheReason) {
  const std::string path = (dir_ / "absent").string();
  auto key = loadServerKey(path, kKey);
  ASSERT_FALSE(key.ok());
  const std::string prefix = "cannot open key file \"" + path + "\": ";
  EXPECT_THAT(key.error().message, StartsWith(prefix));
  // The reason's wording belongs to the system, so only its presence is checked: more than five
  // characters must follow the prefix.
  EXPECT_GT(key.error().message.size(), prefix.size() + 5) << "the system's reason is missing";
}

// 64 digits stand for 32 bytes. Capital letters fail the check.
bool isHexKey(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A new key goes into a new file, never over an existing one, and only when asked to standard
// output; the server then takes it from that file.
TEST_F(KeyFiles, GeneratedKeysGoToNewFilesOnly) {
  const std::string path = (dir_ / "new.key").string();
  std::ostringstream out, err;
  ASSERT_EQ(runProbeServer({"--generate-key", path}, kKey, out, err, Context::background()), 0)
      << err.str();
  EXPECT_EQ(err.str(), "");
  // Without a token the key can only have come from the new file.
  auto key = loadServerKey(path, std::nullopt);
  ASSERT_TRUE(key.ok()) << key.error().message;
  const std::string text = keyText(key);
  EXPECT_TRUE(isHexKey(text)) << text;
  EXPECT_EQ(out.str(), "vantor-probe-server: wrote a new key to \"" + path +
                           "\", readable by its owner only\n");

  std::ostringstream again, againErr;
  // The same command again must fail with status 1, not the 2 of bad arguments. It gets fresh
  // streams, so that its empty standard output can be checked apart from the first run's message.
  EXPECT_EQ(runProbeServer({"--generate-key", path}, kKey, again, againErr, Context::background()),
            1);
  EXPECT_THAT(againErr.str(), StartsWith("vantor-probe-server: cannot write a new key to \"" +
                                         path + "\": open " + path + ": "));
  EXPECT_THAT(againErr.str(), HasSubstr("; to replace the key in it, add --replace (then SIGHUP "
                                        "makes a running server read it)\n"));
  EXPECT_EQ(again.str(), "");
  // Comparing with the text read after the first run proves that the file was left alone, as a
  // newly made key would differ.
  EXPECT_EQ(keyText(loadServerKey(path, std::nullopt)), text) << "the existing key was replaced";

  std::ostringstream printed, printedErr;
  EXPECT_EQ(runProbeServer({"--generate-key=-"}, kKey, printed, printedErr, Context::background()),
            0);
  // The newline is confirmed before the next line cuts off the last character as if it were one.
  // Nothing but the key and this newline is printed, so the output can be used directly as a key
  // file.
  ASSERT_TRUE(printed.str().ends_with("\n"));
  EXPECT_TRUE(isHexKey(printed.str().substr(0, printed.str().size() - 1))) << printed.str();
  EXPECT_NE(printed.str(), text + "\n");
}

// The second case passes a good token too, so the nine bytes of "short-key" in the file must be
// refused rather than passed over.
TEST_F(KeyFiles, KeyErrorsEndTheProgramWithStatusTwo) {
  const std::string shortKey = write("short", "short-key\n");
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> token;
    std::string want;
  } kCases[] = {
      {{}, std::nullopt, "vantor-probe-server: no key: set PROBE_TOKEN or use --key-file PATH\n"},
      {{"--key-file", shortKey},
       kKey,
       "vantor-probe-server: the key in key file \"" + shortKey +
           "\" must be 16 to 512 bytes long once white space is trimmed\n"},
  };
  for (const auto& c : kCases) {
    std::ostringstream out, err;
    EXPECT_EQ(runProbeServer(c.args, c.token, out, err, Context::background()), 2);
    EXPECT_EQ(err.str(), c.want);
    EXPECT_EQ(out.str(), "");
  }
}

// No key is given, so asking for help must work before any key is looked for.
TEST(ServerMain, HelpPrintsUsageAndSucceeds) {
  std::ostringstream out, err;
  EXPECT_EQ(runProbeServer({"--help"}, std::nullopt, out, err, Context::background()), 0);
  // Comparing with serverUsage alone would accept whatever that function returns; the next check
  // fixes the first line itself.
  EXPECT_EQ(out.str(), serverUsage());
  EXPECT_THAT(out.str(), StartsWith("Usage: vantor-probe-server [options]\n"));
  EXPECT_EQ(err.str(), "");
}

// A stop that has already happened: the server binds, says where, and ends at once.
TEST(ServerMain, VersionPrintsTheVersionAndDoesNothingElse) {
  std::ostringstream out, err;
  EXPECT_EQ(runProbeServer({"--version", "--listen", "127.0.0.1:0"}, kKey, out, err,
                           Context::background()),
            0);
  // The number is written out here and in the start line's pattern in the next test, so a new
  // version means changing both.
  EXPECT_EQ(out.str(), "vantor-probe-server 0.2.0\n");
  EXPECT_EQ(err.str(), "");
}

TEST(ServerMain, PrintsTheStartLineAndEndsCleanlyOnStop) {
  // The stop has to be cancelled before the run: the call blocks this thread while it serves, and
  // no other thread is there to cancel it later.
  auto stop = Context::withCancel(Context::background());
  stop->cancel();
  std::ostringstream out, err;
  EXPECT_EQ(runProbeServer({"--listen", "127.0.0.1:0", "--log"}, kKey, out, err, stop), 0);
  // Port 0 asks the system for a free port, and the pattern demands a number that does not start
  // with 0, so the line must show the port really bound. The whole output has to match, so with
  // --log on, no event line may follow.
  EXPECT_THAT(out.str(),
              testing::MatchesRegex("vantor-probe-server listening on udp "
                                    "127\\.0\\.0\\.1:[1-9][0-9]* \\(version 0\\.2\\.0\\)\n"));
  EXPECT_EQ(err.str(), "");
}

// The holder keeps its socket until the test ends, so the port the system gave it is still taken
// when the server tries it. That is a failure of the run, hence status 1, and the text after the
// prefix is left open because the reason varies by system.
TEST(ServerMain, ATakenPortEndsWithStatusOne) {
  auto holder = UdpSocket::bind(Ipv4Endpoint{{127, 0, 0, 1}, 0});
  ASSERT_TRUE(holder.ok());
  const std::string at = (*holder)->localEndpoint().text();
  std::ostringstream out, err;
  EXPECT_EQ(runProbeServer({"--listen", at}, kKey, out, err, Context::background()), 1);
  EXPECT_THAT(err.str(), StartsWith("vantor-probe-server: listen udp " + at + ": "));
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace vantor
