// Overlapped Winsock waits shared by the Windows UDP sockets.
#pragma once

#include <winsock2.h>
// winsock2.h before windows.h, which would otherwise bring the old winsock.h.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/clock.h"

namespace vantor::sockets {

// An overlapped IPv4 UDP socket, not inheritable from its creation, so that a child started by
// another thread at that moment cannot hold it. INVALID_SOCKET on failure, with
// WSAGetLastError saying why.
inline SOCKET openOverlappedUdpSocket() {
  return ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

// Milliseconds to wait until `deadline`, rounded up so that the wait never ends before it and
// spins on it; INFINITE without one.
inline DWORD waitMillis(std::optional<MonoTime> deadline) {
  if (!deadline) return INFINITE;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*deadline - monoNow()).count();
  return static_cast<DWORD>(std::clamp<long long>(ms, 0, INFINITE - 1));
}

// One overlapped operation's event, closed on every way out.
struct OwnedEvent {
  HANDLE handle = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~OwnedEvent() {
    if (handle != nullptr) ::CloseHandle(handle);
  }
  OwnedEvent() = default;
  OwnedEvent(const OwnedEvent&) = delete;
  OwnedEvent& operator=(const OwnedEvent&) = delete;
};

// What became of an overlapped operation: its byte count and Winsock error (0 for none), or
// that the wait was ended first by the deadline or the wake event.
struct Completion {
  enum { done, timedOut, woken } how = done;
  DWORD bytes = 0;
  int error = 0;
};

// Waits for the overlapped operation `ov` on `sock` that has just reported WSA_IO_PENDING.
// When the deadline passes or `wake` is set first, the operation is cancelled and its end is
// awaited, so that no buffer is written after the return; an operation that completed in the
// meantime counts as done.
inline Completion awaitOverlapped(SOCKET sock, WSAOVERLAPPED& ov, HANDLE wake,
                           std::optional<MonoTime> deadline) {
  Completion c;
  for (;;) {
    HANDLE handles[2] = {ov.hEvent, wake};
    const DWORD r = ::WaitForMultipleObjects(2, handles, FALSE, waitMillis(deadline));
    if (r == WAIT_OBJECT_0) break;
    if (r == WAIT_OBJECT_0 + 1) {
      c.how = Completion::woken;
      break;
    }
    if (r == WAIT_TIMEOUT && deadline && monoNow() < *deadline) continue;
    c.how = Completion::timedOut;
    break;
  }
  if (c.how != Completion::done) ::CancelIoEx(reinterpret_cast<HANDLE>(sock), &ov);
  DWORD flags = 0;
  if (::WSAGetOverlappedResult(sock, &ov, &c.bytes, TRUE, &flags)) {
    c.how = Completion::done;
    c.error = 0;
    return c;
  }
  const int err = ::WSAGetLastError();
  if (err == WSA_OPERATION_ABORTED && c.how != Completion::done) return c;
  c.how = Completion::done;
  c.error = err;
  return c;
}

}  // namespace vantor::sockets
