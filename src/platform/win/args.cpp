/*
 * Rebuilds the arguments from the process's wide command line, ignoring argc and argv, so
 * characters outside the ANSI code page survive as UTF-8.
 */
#include "platform/args.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/win/wide.h"

namespace kestrum::platform {

std::vector<std::string> command_line_args(int, char**) {
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> args;
  // Index 0 is the program itself and is skipped; a failed parse gives an empty list.
  for (int i = 1; wargv != nullptr && i < n; ++i) args.push_back(win::from_wide(wargv[i]));
  if (wargv != nullptr) LocalFree(wargv);
  return args;
}

}  // namespace kestrum::platform
