// A child program for tests: runs a list of actions that make it behave like a well-behaved,
// broken or hostile program (print, fail, hang, flood, crash, leave a grandchild) and reports
// what it inherited.
//
// Actions run in order. They come from the command line when the first argument is an action;
// otherwise (when the helper stands in for another program and gets that program's arguments)
// they come from the environment variable VANTOR_HELPER_ACTIONS, separated by the byte 0x1F.
//
//   --out TEXT         write TEXT to standard output
//   --out-file PATH    copy the file PATH to standard output
//   --err TEXT         write TEXT to standard error
//   --flood N          write N bytes ('x') to standard output
//   --flood-err N      write N bytes ('y') to standard error
//   --sleep-ms N       wait N milliseconds
//   --exit N           exit at once with status N
//   --hang             block forever
//   --signal N         kill itself with signal N; on Windows, end at once with status 128 + N
//   --stop             write its process id and a line feed to standard output, then stop
//                      itself until continued (Windows: go on at once)
//   --grandchild       start a copy of itself that holds both output streams open and hangs;
//                      its process id is written to standard error as "grandchild PID\n"
//   --notify PATH      open the FIFO (on Windows, the named pipe) PATH for writing and close it
//                      again, waking its reader
//   --handle N         write to standard error "open PATH\n" when N is an open descriptor (on
//                      Windows, a file handle) of this process, with the file's path, else
//                      "closed\n"
//   --report           write one JSON object to standard output: "args" (every argument after
//                      the program name), "env" (every environment entry), "fds" (the open
//                      descriptors; on Windows, those of the C runtime), "stdin"
//                      ("null-device" when standard input is the null device, else "other")
//                      and an "end" object, so the output reads as a successful report
// Without actions the helper exits with status 0. A bad action exits with status 99.
//
// The system calls behind the actions are in child_helper_posix.cpp and child_helper_windows.cpp.
#include "tests/helpers/child_helper.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using helper::Stream;

constexpr const char* kActionsVariable = "VANTOR_HELPER_ACTIONS";

void writeAll(Stream stream, const std::string& text) {
  helper::writeAll(stream, text.data(), text.size());
}

void flood(Stream stream, long long count, char fill) {
  const std::string block(64 * 1024, fill);
  while (count > 0) {
    const size_t n =
        count < static_cast<long long>(block.size()) ? static_cast<size_t>(count) : block.size();
    helper::writeAll(stream, block.data(), n);
    count -= static_cast<long long>(n);
  }
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string jsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + jsonString(items[i]);
  return out + "]";
}

std::string report(const std::vector<std::string>& args) {
  return "{\"args\":" + jsonList(args) + ",\"env\":" + jsonList(helper::environmentEntries()) +
         ",\"fds\":" + helper::openDescriptors() + ",\"stdin\":\"" +
         (helper::standardInputIsNullDevice() ? "null-device" : "other") +
         "\",\"end\":{\"helper\":true}}\n";
}

long long number(const std::string& text) {
  char* end = nullptr;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0') std::_Exit(99);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = helper::commandArguments(argc, argv);
  std::vector<std::string> actions = args;
  if (actions.empty() || actions[0].rfind("--", 0) != 0) {
    actions.clear();
    if (const auto list = helper::environmentValue(kActionsVariable)) {
      std::string item;
      for (char c : *list) {
        if (c == '\x1f') {
          actions.push_back(item);
          item.clear();
        } else {
          item += c;
        }
      }
      actions.push_back(item);
    }
  }
  for (size_t i = 0; i < actions.size(); ++i) {
    const std::string& a = actions[i];
    const bool hasValue = i + 1 < actions.size();
    if (a == "--hang") helper::hang();
    if (a == "--grandchild") {
      helper::startGrandchild(argv[0]);
      continue;
    }
    if (a == "--stop") {
      helper::stopSelf();
      continue;
    }
    if (a == "--report") {
      writeAll(Stream::out, report(args));
      continue;
    }
    if (!hasValue) return 99;
    const std::string& value = actions[++i];
    if (a == "--out") {
      writeAll(Stream::out, value);
    } else if (a == "--err") {
      writeAll(Stream::err, value);
    } else if (a == "--out-file") {
      const auto content = helper::fileContent(value);
      if (!content) return 99;
      writeAll(Stream::out, *content);
    } else if (a == "--flood") {
      flood(Stream::out, number(value), 'x');
    } else if (a == "--flood-err") {
      flood(Stream::err, number(value), 'y');
    } else if (a == "--sleep-ms") {
      std::this_thread::sleep_for(std::chrono::milliseconds(number(value)));
    } else if (a == "--exit") {
      return static_cast<int>(number(value));
    } else if (a == "--signal") {
      helper::endBySignal(static_cast<int>(number(value)));
    } else if (a == "--notify") {
      if (!helper::notify(value)) return 99;
    } else if (a == "--handle") {
      writeAll(Stream::err, helper::descriptorState(number(value)));
    } else {
      return 99;
    }
  }
  return 0;
}
