/*
 * Lists every mount path of every volume with its total and available bytes. Volumes with no mount
 * path, and paths whose space cannot be read, are skipped.
 */
#include "platform/volumes.h"

#include <windows.h>

#include <string>

namespace kestrum::platform {

std::vector<Volume> list_volumes() {
  std::vector<Volume> out;
  wchar_t volume[MAX_PATH + 1];
  HANDLE find = FindFirstVolumeW(volume, MAX_PATH + 1);
  if (find == INVALID_HANDLE_VALUE) return out;
  do {
    DWORD needed = 0;
    // This call only measures the path list. A need of 0 skips the volume, and continue in a
    // do-while still reaches FindNextVolumeW, so the loop moves on.
    GetVolumePathNamesForVolumeNameW(volume, nullptr, 0, &needed);
    if (needed == 0) continue;
    std::wstring names(needed, L'\0');
    if (!GetVolumePathNamesForVolumeNameW(volume, names.data(), needed, &needed)) continue;
    // A list of paths, each ended by a NUL, the list by a second one.
    for (const wchar_t* p = names.c_str(); *p != L'\0'; p += wcslen(p) + 1) {
      ULARGE_INTEGER available{}, total{};
      // available is what the calling user may use, which can be less than the volume's free
      // space.
      if (!GetDiskFreeSpaceExW(p, &available, &total, nullptr)) continue;
      out.push_back({std::filesystem::path(p), total.QuadPart, available.QuadPart});
    }
  } while (FindNextVolumeW(find, volume, MAX_PATH + 1));
  FindVolumeClose(find);
  return out;
}

}  // namespace kestrum::platform
