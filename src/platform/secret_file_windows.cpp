// Reading a secret file on Windows.
#include <windows.h>

#include "platform/secret_file.h"
#include "platform/win32_support.h"
#include "platform/wipe.h"

namespace vantor {
namespace {

Error stepError(const char* step, DWORD err) {
  const bool missing = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
  return Error(std::string(step) + ": " + systemErrorText(err),
               missing ? ErrorKind::notFound : ErrorKind::other);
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
    const DWORD want = static_cast<DWORD>(result.bytes.size() - done);
    if (!::ReadFile(file, result.bytes.data() + done, want, &got, nullptr)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE) break;  // the writing end of a pipe closed: its end
      ::CloseHandle(file);
      secureWipe(result.bytes);
      return stepError("read", err);
    }
    if (got == 0) break;
    done += got;
  }
  ::CloseHandle(file);
  result.bytes.resize(done);
  return result;
}

}  // namespace vantor
