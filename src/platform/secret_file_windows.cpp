// Reading a secret file on Windows.
#include <windows.h>

#include "platform/secret_file.h"
#include "platform/win32_support.h"
#include "platform/wipe.h"

namespace vantor {
namespace {

// Reads and replaces a secret file through Win32 handles. Reading fills a buffer one byte larger
// than the limit until it is full or the input ends. Replacing writes and flushes a temporary file
// beside the target, closes it, then moves it over the target; a failure after its creation
// deletes it. Each system error code is fetched before the cleanup calls, which could overwrite
// it.
Error stepError(const char* step, DWORD err) {
  const bool missing = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
  ErrorKind kind = missing ? ErrorKind::notFound : ErrorKind::other;
  if (err == ERROR_ACCESS_DENIED) kind = ErrorKind::denied;
  return Error(std::string(step) + ": " + systemErrorText(err), kind);
}

}  // namespace

Result<SecretFileContent> readSecretFile(const std::string& path, std::size_t limit) {
  HANDLE file = ::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return stepError("open", ::GetLastError());
  SecretFileContent result;
  result.bytes.assign(limit + 1, '\0');
  std::size_t done = 0;
  while (done < result.bytes.size()) {
    DWORD got = 0;
    // Recomputed each round, as ReadFile may return fewer bytes than asked for.
    const DWORD want = static_cast<DWORD>(result.bytes.size() - done);
    if (!::ReadFile(file, result.bytes.data() + done, want, &got, nullptr)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE) break;  // the writing end of a pipe closed: its end
      ::CloseHandle(file);
      // Wiped before returning, because freeing the string would leave the part already read in
      // memory.
      secureWipe(result.bytes);
      return stepError("read", err);
    }
    // A successful read of no bytes marks the end of the file.
    if (got == 0) break;
    done += got;
  }
  ::CloseHandle(file);
  result.bytes.resize(done);
  return result;
}

Status replaceSecretFile(const std::string& path, std::string_view data) {
  const std::string temp = path + ".new-" + std::to_string(::GetCurrentProcessId());
  const std::wstring wideTemp = widen(temp);
  // CREATE_NEW fails if the name is taken, so an existing file is never overwritten here, and
  // share mode 0 keeps others from opening the new one while it is written.
  HANDLE file = ::CreateFileW(wideTemp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return Error("open " + temp + ": " + systemErrorText(::GetLastError()));
  }
  DWORD written = 0;
  const bool ok =
      ::WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
      written == data.size() && ::FlushFileBuffers(file);
  const DWORD writeErr = ::GetLastError();
  ::CloseHandle(file);
  // The handle is closed by now, which the deletion needs: it was opened without delete sharing.
  if (!ok) {
    ::DeleteFileW(wideTemp.c_str());
    return Error("write " + temp + ": " + systemErrorText(writeErr));
  }
  // Write-through makes the call return only once the move has reached the disk.
  if (!::MoveFileExW(wideTemp.c_str(), widen(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = ::GetLastError();
    ::DeleteFileW(wideTemp.c_str());
    return Error("rename " + temp + ": " + systemErrorText(err));
  }
  return Status();
}

std::string unreadableFileHint(const std::string& /*path*/) { return std::string(); }

}  // namespace vantor
