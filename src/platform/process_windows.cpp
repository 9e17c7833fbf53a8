// Child processes on Windows: CreateProcessW with an explicit handle list and a Unicode
// environment block, a job object for the child and everything it starts, and two overlapped
// pipes drained by two copiers.
#include <windows.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "platform/process.h"
#include "platform/process_wait.h"
#include "platform/thread.h"
#include "platform/win32_support.h"
#include "platform/wipe.h"

namespace vantor {
namespace {

constexpr DWORD kChunkBytes = 32 * 1024;

// Guards the moment in which the child's ends of its pipes and its null device are
// inheritable: no other child made by this process may start while they are.
std::mutex gInheritMu;

void closeHandle(HANDLE& h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  h = nullptr;
}

Error lastError(const char* what, ErrorKind kind = ErrorKind::other) {
  return Error(std::string(what) + ": " + systemErrorText(::GetLastError()), kind);
}

// One output stream: a named pipe whose reading end is ours and overlapped, so that a copier
// waiting on it can be stopped, and whose writing end goes to the child.
struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;

  Status open() {
    static std::atomic<unsigned long> counter{0};
    const std::wstring name =
        L"\\\\.\\pipe\\vantor-probe-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
        std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(::GetTickCount64());
    read = ::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
        64 * 1024, 0, nullptr);
    if (read == INVALID_HANDLE_VALUE) {
      read = nullptr;
      return lastError("pipe");
    }
    write = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (write == INVALID_HANDLE_VALUE) {
      write = nullptr;
      return lastError("pipe");
    }
    return Status();
  }
  ~Pipe() {
    closeHandle(read);
    closeHandle(write);
  }
};

// Appends `arg` quoted so that the C runtime's command-line parser (and CommandLineToArgvW)
// reads it back as one argument, unchanged.
void appendQuotedArgument(std::wstring& line, const std::wstring& arg) {
  const bool needsQuotes = arg.empty() || arg.find_first_of(L" \t\n\v") != std::wstring::npos;
  const bool hasSpecial = arg.find_first_of(L"\"\\") != std::wstring::npos;
  if (!needsQuotes && !hasSpecial) {
    line += arg;
    return;
  }
  if (needsQuotes) line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
    } else if (c == L'"') {
      // Backslashes before a quote are doubled, and the quote itself is escaped.
      line.append(backslashes + 1, L'\\');
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    line += c;
  }
  if (needsQuotes) {
    // Backslashes before the closing quote are doubled so that they do not escape it.
    line.append(backslashes, L'\\');
    line += L'"';
  }
}

// The program name is read differently from the other arguments: up to the closing quote, or
// up to white space, with backslashes taken as they are.
std::wstring commandLine(const ProcessSpec& spec) {
  const std::wstring program = widen(spec.program);
  std::wstring line;
  if (program.empty() || program.find_first_of(L" \t") != std::wstring::npos) {
    line = L"\"" + program + L"\"";
  } else {
    line = program;
  }
  for (const auto& a : spec.arguments) {
    line += L' ';
    appendQuotedArgument(line, widen(a));
  }
  return line;
}

// The environment as CreateProcessW takes it with CREATE_UNICODE_ENVIRONMENT: each entry
// followed by a zero, and one more zero at the end (two for an empty environment).
std::wstring environmentBlock(const std::vector<std::string>& entries) {
  std::wstring block;
  for (const auto& e : entries) {
    block += widen(e);
    block += L'\0';
  }
  if (entries.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// Drains `pipe` into `sink` until the end of the stream, a sink or pipe error, or `stop`
// being set. Closes the pipe when it stops, so a child that keeps writing gets an error.
void copyStream(HANDLE pipe, HANDLE stop, const OutputSink& sink, RunState& state) {
  Status err;
  std::vector<char> buffer(kChunkBytes);
  OVERLAPPED ov{};
  ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ov.hEvent == nullptr) err = lastError("read");
  while (err.ok()) {
    ::ResetEvent(ov.hEvent);
    DWORD got = 0;
    bool stopped = false;
    if (!::ReadFile(pipe, buffer.data(), kChunkBytes, nullptr, &ov)) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) break;
      if (e != ERROR_IO_PENDING) {
        err = Error("read: " + systemErrorText(e));
        break;
      }
      HANDLE handles[2] = {ov.hEvent, stop};
      if (::WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0) {
        ::CancelIoEx(pipe, &ov);
        stopped = true;
      }
    }
    if (!::GetOverlappedResult(pipe, &ov, &got, TRUE)) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF || e == ERROR_OPERATION_ABORTED) break;
      err = Error("read: " + systemErrorText(e));
      break;
    }
    if (stopped) break;
    if (got == 0) continue;
    err = passToSink(sink, std::string_view(buffer.data(), got));
  }
  if (ov.hEvent != nullptr) ::CloseHandle(ov.hEvent);
  ::CloseHandle(pipe);
  copierStopped(state, std::move(err));
}

// The child's whole job when it has one (grandchildren included), and the child itself in
// any case.
void killAll(HANDLE job, HANDLE process) {
  if (job != nullptr) ::TerminateJobObject(job, 1);
  ::TerminateProcess(process, 1);
}

// A job that kills its processes when its last handle is closed, so that none can outlive
// this process either; nothing when the system refuses one.
HANDLE makeJob() {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    ::CloseHandle(job);
    return nullptr;
  }
  return job;
}

// The started child: its process handle and job, both closed by the destructor.
struct Child {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  DWORD id = 0;
  bool sharesConsole = false;  // attached to this process's console, so Ctrl+Break reaches it
  ~Child() {
    closeHandle(process);
    closeHandle(job);
  }
};

// Starts the child suspended, places it in its job and lets it run.
Status startChild(const ProcessSpec& spec, HANDLE nul, HANDLE out, HANDLE err, Child& child) {
  std::wstring program = widen(spec.program);
  std::wstring line = commandLine(spec);
  std::wstring env = environmentBlock(spec.environment);

  SIZE_T listSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  std::vector<unsigned char> listMemory(listSize);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMemory.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &listSize)) {
    return lastError("start", ErrorKind::startFailed);
  }
  HANDLE inherited[3] = {nul, out, err};
  Status failure;
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr)) {
    failure = lastError("start", ErrorKind::startFailed);
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = list;
  PROCESS_INFORMATION pi{};
  // A process group of its own and no console keep the console's Ctrl+C away from the child:
  // this process decides when it ends. A child that is to be interrupted before it is killed
  // shares this process's console, where Ctrl+Break can be sent to its group alone; without a
  // console here it gets none, since a console program would otherwise open a window.
  const bool shareConsole = spec.interruptGrace > Nanos::zero() && ::GetConsoleWindow() != nullptr;
  const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED |
                      CREATE_NEW_PROCESS_GROUP | (shareConsole ? 0 : CREATE_NO_WINDOW);
  if (failure.ok()) {
    std::lock_guard lock(gInheritMu);
    for (HANDLE h : inherited) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, env.data(),
                          nullptr, &si.StartupInfo, &pi)) {
      failure = Error(systemErrorText(::GetLastError()), ErrorKind::startFailed);
    }
    for (HANDLE h : inherited) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  }
  ::DeleteProcThreadAttributeList(list);
  // The block may carry a secret handed to the child (a key in its environment).
  secureWipe(env.data(), env.size() * sizeof(wchar_t));
  if (!failure.ok()) return failure;

  child.process = pi.hProcess;
  child.id = pi.dwProcessId;
  child.sharesConsole = shareConsole;
  child.job = makeJob();
  // Without a job (a system that refuses nesting one) only the child itself can be killed.
  if (child.job != nullptr && !::AssignProcessToJobObject(child.job, pi.hProcess)) {
    closeHandle(child.job);
  }
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);
  return Status();
}

}  // namespace

Status runProcess(const ContextPtr& context, const ProcessSpec& spec, bool* stopped) {
  if (stopped != nullptr) *stopped = false;
  if (context->done()) return context->error();
  if (spec.program.empty()) return Error("no program to start", ErrorKind::startFailed);
  if (auto bad = checkSpecTexts(spec); !bad.ok()) return bad;

  Pipe out;
  Pipe err;
  for (Pipe* p : {&out, &err}) {
    if (auto e = p->open(); !e.ok()) return e;
  }
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (nul == INVALID_HANDLE_VALUE) return lastError("open NUL");
  HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);  // set: the copiers stop
  if (stop == nullptr) {
    ::CloseHandle(nul);
    return lastError("event");
  }

  Child child;
  Status started = startChild(spec, nul, out.write, err.write, child);
  ::CloseHandle(nul);
  closeHandle(out.write);
  closeHandle(err.write);
  if (!started.ok()) {
    ::CloseHandle(stop);
    return started;
  }

  RunState state;
  JoiningThread outCopier(copyStream, out.read, stop, std::cref(spec.stdoutSink), std::ref(state));
  JoiningThread errCopier(copyStream, err.read, stop, std::cref(spec.stderrSink), std::ref(state));
  out.read = nullptr;  // owned and closed by the copiers now
  err.read = nullptr;
  JoiningThread exitWatcher([process = child.process, &state] {
    ::WaitForSingleObject(process, INFINITE);
    childExited(state);
  });

  HANDLE job = child.job;
  HANDLE process = child.process;
  const ChildWait waited = awaitChildAndOutput(
      state, context, spec.waitGrace,
      [process] { return ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0; },
      [job, process] { killAll(job, process); },
      [job, process, stop](bool /*exited*/) {
        killAll(job, process);
        ::SetEvent(stop);
      },
      spec.interruptGrace,
      [&child] {
        return child.sharesConsole && ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, child.id) != 0;
      });
  // Whatever the child left behind in its job (a grandchild holding no output, or one that the
  // grace cut off) goes with it.
  if (child.job != nullptr) ::TerminateJobObject(child.job, 1);
  exitWatcher.join();
  outCopier.join();
  errCopier.join();
  ::CloseHandle(stop);

  if (stopped != nullptr) *stopped = waited.stopped;
  DWORD code = 0;
  if (!::GetExitCodeProcess(child.process, &code)) return lastError("wait");
  if (code != 0) return Error("exit status " + std::to_string(code));
  return outputOutcome(state, waited.graceExpired);
}

}  // namespace vantor
