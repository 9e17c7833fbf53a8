// Reading the key file on Windows.
#include <windows.h>

#include "key_file.h"
#include "platform/win32_support.h"
#include "platform/wipe.h"

namespace vantor {
namespace {

Error keyFileError(std::string_view step, const std::string& path, DWORD err) {
  return Error("cannot " + std::string(step) + " key file \"" + path +
               "\": " + systemErrorText(err));
}

}  // namespace

Result<KeyFileContent> readKeyFile(const std::string& path, std::size_t limit) {
  // Sharing for reading only makes the open fail while another program has the file open for
  // writing.
  HANDLE file = ::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return keyFileError("open", path, ::GetLastError());
  KeyFileContent result;
  // Sized up front so reads land in place; with a limit of 100, a 300-byte file fills all 101
  // bytes and the loop stops there.
  result.bytes.assign(limit + 1, '\0');
  std::size_t done = 0;
  while (done < result.bytes.size()) {
    DWORD got = 0;
    if (!::ReadFile(file, result.bytes.data() + done,
                    static_cast<DWORD>(result.bytes.size() - done), &got, nullptr)) {
      // Taken before CloseHandle, which may overwrite the thread's last error.
      const DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE) break;  // the writing end of a pipe closed: its end
      ::CloseHandle(file);
      // Earlier passes may already have read part of the key.
      secureWipe(result.bytes);
      return keyFileError("read", path, err);
    }
    if (got == 0) break;
    done += got;
  }
  ::CloseHandle(file);
  // Cuts the unread zero bytes off the end; an empty file gives an empty string, not an error.
  result.bytes.resize(done);
  return result;
}

}  // namespace vantor
