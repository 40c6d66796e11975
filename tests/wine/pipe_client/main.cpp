// A stand-in for the tray program, for the Wine tests: talks to the agent's
// pipe as the tray does and reports what it sees, one fact per line.
//
//   kestrum-pipe-client talk    connect, ask for the status, subscribe, and
//                               print the pipe's access list and the user
//                               the client runs as
//   kestrum-pipe-client cycle PIPE N
//                               open and close \\.\pipe\PIPE N times at once,
//                               sending nothing; prints how many opened
//   kestrum-pipe-client hold PIPE N
//                               hold up to N connections at once (each given
//                               two seconds to open), print how many, close
//   kestrum-pipe-client bad N   send N lines that are no request, each
//                               answered before the next, connecting again
//                               whenever the agent closes; then ask for the
//                               status
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

HANDLE connect_when_ready(const std::wstring& pipe = kPipe) {
  for (int i = 0; i < 300; ++i) {
    HANDLE h = CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    const DWORD err = GetLastError();
    if (err == ERROR_PIPE_BUSY)
      WaitNamedPipeW(pipe.c_str(), 1000);
    else
      Sleep(100);
  }
  return INVALID_HANDLE_VALUE;
}

bool send(HANDLE h, const std::string& line) {
  DWORD written = 0;
  return WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) && written == line.size();
}

// The agent writes one reply per request, so a reply's line feed ends what
// there is to read.
std::string read_line(HANDLE h) {
  std::string line;
  char chunk[8192];
  DWORD n = 0;
  while (ReadFile(h, chunk, sizeof chunk, &n, nullptr) && n > 0) {
    line.append(chunk, n);
    if (line.back() == '\n') {
      line.pop_back();
      return line;
    }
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

int cycle(const std::string& name, int count) {
  const std::wstring pipe = L"\\\\.\\pipe\\" + std::wstring(name.begin(), name.end());
  int opened = 0;
  for (int i = 0; i < count; ++i) {
    HANDLE h = connect_when_ready(pipe);
    if (h == INVALID_HANDLE_VALUE) break;
    CloseHandle(h);
    ++opened;
  }
  print_line("opened", std::to_string(opened));
  return opened == count ? 0 : 1;
}

// Holds up to `count` connections at once, each given two seconds to open,
// then closes them all.
int hold(const std::string& name, int count) {
  const std::wstring pipe = L"\\\\.\\pipe\\" + std::wstring(name.begin(), name.end());
  std::vector<HANDLE> held;
  for (int i = 0; i < count; ++i) {
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int tries = 0; tries < 20 && h == INVALID_HANDLE_VALUE; ++tries) {
      h = CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (h == INVALID_HANDLE_VALUE) Sleep(100);
    }
    if (h == INVALID_HANDLE_VALUE) break;
    held.push_back(h);
  }
  print_line("held", std::to_string(held.size()));
  for (HANDLE h : held) CloseHandle(h);
  return 0;
}

int bad_lines(int count) {
  int connections = 0;
  int answered = 0;
  HANDLE h = INVALID_HANDLE_VALUE;
  // Long enough to show that the agent does not log it whole.
  const std::string line = "{\"type\":\"" + std::string(4000, 'x') + "\"}\n";
  for (int i = 0; i < count; ++i) {
    if (h == INVALID_HANDLE_VALUE) {
      h = connect_when_ready();
      if (h == INVALID_HANDLE_VALUE) break;
      ++connections;
    }
    const bool sent = send(h, line);
    if (sent && read_line(h).find("\"error\"") != std::string::npos) {
      ++answered;
      continue;
    }
    // Dropped: the line is sent again on a new connection.
    CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
    --i;
    if (connections > count) break;
  }
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  print_line("answered", std::to_string(answered));
  print_line("connections", std::to_string(connections));
  h = connect_when_ready();
  if (h == INVALID_HANDLE_VALUE) {
    print_line("status", "<no connection>");
    return 1;
  }
  send(h, "{\"type\":\"get_status\"}\n");
  print_line("status", read_line(h));
  CloseHandle(h);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "talk") return talk();
  if (mode == "cycle" && argc == 4) return cycle(argv[2], std::atoi(argv[3]));
  if (mode == "hold" && argc == 4) return hold(argv[2], std::atoi(argv[3]));
  if (mode == "bad" && argc == 3) return bad_lines(std::atoi(argv[2]));
  std::fprintf(stderr, "usage: kestrum-pipe-client talk | cycle PIPE N | hold PIPE N | bad N\n");
  return 2;
}
