/*
 * Finds the running program's own path, and reads a file at explicit offsets through a Windows
 * handle stored as an integer, with -1 meaning none. ReadAtFile::open must succeed before size or
 * read_exact_at are called. read_exact_at gives each read its position in an OVERLAPPED instead of
 * seeking first.
 */
#include "platform/self_exe.h"

#include <windows.h>

#include <string>

namespace kestrum::platform {

namespace {
std::error_code last_error() { return {static_cast<int>(GetLastError()), std::system_category()}; }
HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
}  // namespace

std::optional<std::filesystem::path> current_exe_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    // GetModuleFileNameW returns the buffer's full size when the path was cut short, so only a
    // count below the size proves the whole path fit. For example, 260 characters written into 260
    // slots means truncation.
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    // The sizes go 260, 520, 1040 and on up to 33280. A path that is still cut short at that size
    // gives up instead of growing forever.
    if (buf.size() >= 32768) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

ReadAtFile::~ReadAtFile() {
  if (handle_ != -1) CloseHandle(as_handle(handle_));
}

std::error_code ReadAtFile::open(const std::filesystem::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error();
  // The new file is opened before the old handle is closed, so a failed open leaves the earlier
  // file open and usable.
  if (handle_ != -1) CloseHandle(as_handle(handle_));
  handle_ = reinterpret_cast<std::intptr_t>(h);
  return {};
}

std::error_code ReadAtFile::size(std::uint64_t& out) const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(as_handle(handle_), &size)) return last_error();
  out = static_cast<std::uint64_t>(size.QuadPart);
  return {};
}

std::error_code ReadAtFile::read_exact_at(std::uint64_t offset, std::span<char> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    OVERLAPPED at{};
    const std::uint64_t pos = offset + done;
    // The 64-bit position is split into OVERLAPPED's two halves. For example, 0x100000010 gives
    // Offset 0x10 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(pos & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(pos >> 32);
    DWORD n = 0;
    if (!ReadFile(as_handle(handle_), out.data() + done, static_cast<DWORD>(out.size() - done), &n, &at))
      return last_error();
    // Zero bytes read before the span is full means the file ended early. It is reported as
    // ERROR_HANDLE_EOF rather than as a short success.
    if (n == 0) return {static_cast<int>(ERROR_HANDLE_EOF), std::system_category()};
    done += n;
  }
  return {};
}

}  // namespace kestrum::platform
