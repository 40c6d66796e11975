// A stand-in for the tray program, for the Wine tests: talks to the agent's
// pipe as the tray does and reports what it sees, one fact per line.
//
//   kestrum-pipe-client talk    connect, ask for the status, subscribe, and
//                               print the pipe's access list and the user
//                               the client runs as
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <string>

namespace {

const wchar_t kPipe[] = L"\\\\.\\pipe\\kestrum-agent";

void print_line(const std::string& label, const std::string& text) {
  std::printf("%s: %s\n", label.c_str(), text.c_str());
  std::fflush(stdout);
}

std::string narrow(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

HANDLE connect_when_ready() {
  for (int i = 0; i < 300; ++i) {
    HANDLE h = CreateFileW(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    const DWORD err = GetLastError();
    if (err == ERROR_PIPE_BUSY)
      WaitNamedPipeW(kPipe, 1000);
    else
      Sleep(100);
  }
  return INVALID_HANDLE_VALUE;
}

bool send(HANDLE h, const std::string& line) {
  DWORD written = 0;
  return WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) && written == line.size();
}

std::string read_line(HANDLE h) {
  std::string line;
  char c;
  DWORD n = 0;
  while (ReadFile(h, &c, 1, &n, nullptr) && n == 1) {
    if (c == '\n') return line;
    line.push_back(c);
  }
  return "<closed>";
}

int talk() {
  HANDLE h = connect_when_ready();
  if (h == INVALID_HANDLE_VALUE) {
    print_line("error", "could not connect " + std::to_string(GetLastError()));
    return 1;
  }
  print_line("connected", "yes");

  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    LPWSTR sid = nullptr;
    if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
      print_line("user", narrow(sid));
      LocalFree(sid);
    }
    CloseHandle(token);
  }

  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  const DWORD rc = GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                   nullptr, &sd);
  if (rc != ERROR_SUCCESS) {
    print_line("dacl", "error " + std::to_string(rc));
  } else {
    LPWSTR text = nullptr;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                             &text, nullptr)) {
      print_line("dacl", narrow(text));
      LocalFree(text);
    } else {
      print_line("dacl", "error " + std::to_string(GetLastError()));
    }
    LocalFree(sd);
  }

  send(h, "{\"type\":\"get_status\"}\n");
  print_line("status", read_line(h));
  send(h, "{\"type\":\"subscribe\"}\n");
  print_line("subscribe", read_line(h));
  send(h, "{\"type\":\"ping\"}\n");
  print_line("ping", read_line(h));
  CloseHandle(h);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "talk") return talk();
  std::fprintf(stderr, "usage: kestrum-pipe-client talk\n");
  return 2;
}
