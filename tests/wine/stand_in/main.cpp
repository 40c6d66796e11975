// Stand-ins for the programs the watchdog looks after, for the Wine tests.
// What it is depends on its file name, since the tray is started without a
// command line:
//
//   kestrum-tray.exe   the tray: appends "<window station>\<desktop> <pid>"
//                      to C:\kestrum-watchdog-service-test\tray.txt, lives one
//                      second, exits.
//   schtasks.exe       the Task Scheduler's tool, which under Wine can
//                      neither keep a trigger nor run a task: appends its
//                      command line to schtasks-calls.txt beside itself and
//                      exits with 0, once no schtasks-hold.txt lies there.
//   powershell.exe     one planted where it should never run: appends its
//                      command line to powershell-calls.txt beside itself,
//                      prints a user inventory with the one user "planted"
//                      and exits with 0.
//   claude.exe         the coding assistant's tool: swaps the folder "sub"
//                      of its working folder for another, then prints the
//                      files given with --file (see claude()).
//   any other name     the KestrumAgent service: at each start it appends
//                      "start <pid>" to C:\kestrum-watchdog-service-test\agent-starts.txt
//                      and reads agent-mode.txt there: "fail" reports running,
//                      then after 300 ms stopped with exit code 1067 (as
//                      Windows reports a service process that died); anything
//                      else runs until stopped and reports exit code 0.
//   ... query NAME     prints what the service manager says of the service:
//                      "open error N" or "state S exit W".
//   ... security PATH  prints the owner and access list of the file or folder
//                      as descriptor text, or "security error N".
//   ... pending        prints the name of every service or driver that is
//                      starting or stopping, one a line.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <string>

namespace {

const wchar_t kFolder[] = L"C:\\kestrum-watchdog-service-test\\";

SERVICE_STATUS_HANDLE g_status = nullptr;
HANDLE g_stop = nullptr;

void append_to(const std::wstring& path, const std::wstring& line) {
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  const std::wstring text = line + L"\n";
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string bytes(n > 0 ? n - 1 : 0, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, bytes.data(), n, nullptr, nullptr);
  DWORD written = 0;
  WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(h);
}

void append(const wchar_t* file, const std::wstring& line) { append_to(std::wstring(kFolder) + file, line); }

std::string read_mode() {
  const std::wstring path = std::wstring(kFolder) + L"agent-mode.txt";
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  char buffer[64] = {};
  DWORD read = 0;
  ReadFile(h, buffer, sizeof buffer - 1, &read, nullptr);
  CloseHandle(h);
  std::string mode(buffer, read);
  while (!mode.empty() && (mode.back() == '\n' || mode.back() == '\r' || mode.back() == ' ')) mode.pop_back();
  return mode;
}

void report(DWORD state, DWORD exit_code) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  s.dwWin32ExitCode = exit_code;
  SetServiceStatus(g_status, &s);
}

DWORD WINAPI handler(DWORD control, DWORD, void*, void*) {
  if (control == SERVICE_CONTROL_STOP) {
    SetEvent(g_stop);
    return NO_ERROR;
  }
  return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI service_main(DWORD, wchar_t**) {
  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_status = RegisterServiceCtrlHandlerExW(L"KestrumAgent", handler, nullptr);
  if (!g_status) return;
  report(SERVICE_RUNNING, 0);
  append(L"agent-starts.txt", L"start " + std::to_wstring(GetCurrentProcessId()));
  if (read_mode() == "fail") {
    Sleep(300);
    report(SERVICE_STOPPED, ERROR_PROCESS_ABORTED);
    return;
  }
  WaitForSingleObject(g_stop, INFINITE);
  report(SERVICE_STOPPED, 0);
}

std::wstring object_name(HANDLE object) {
  wchar_t name[256] = {};
  DWORD needed = 0;
  if (!GetUserObjectInformationW(object, UOI_NAME, name, sizeof name, &needed)) return L"?";
  return name;
}

int tray() {
  append(L"tray.txt", object_name(GetProcessWindowStation()) + L"\\" + object_name(GetThreadDesktop(GetCurrentThreadId())) +
                          L" " + std::to_wstring(GetCurrentProcessId()));
  Sleep(1000);
  return 0;
}

int query(const wchar_t* name) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) {
    std::printf("connect error %lu\n", GetLastError());
    return 1;
  }
  SC_HANDLE service = OpenServiceW(manager, name, SERVICE_QUERY_STATUS);
  if (!service) {
    std::printf("open error %lu\n", GetLastError());
  } else {
    SERVICE_STATUS status{};
    if (QueryServiceStatus(service, &status))
      std::printf("state %lu exit %lu\n", status.dwCurrentState, status.dwWin32ExitCode);
    else
      std::printf("query error %lu\n", GetLastError());
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return 0;
}

int pending() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
  if (!manager) {
    std::printf("connect error %lu\n", GetLastError());
    return 1;
  }
  DWORD needed = 0, count = 0, resume = 0;
  EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32 | SERVICE_DRIVER, SERVICE_ACTIVE, nullptr, 0,
                        &needed, &count, &resume, nullptr);
  std::string buffer(needed, '\0');
  resume = 0;
  if (!EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32 | SERVICE_DRIVER, SERVICE_ACTIVE,
                             reinterpret_cast<BYTE*>(buffer.data()), needed, &needed, &count, &resume, nullptr)) {
    std::printf("enum error %lu\n", GetLastError());
    CloseServiceHandle(manager);
    return 1;
  }
  const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
  for (DWORD i = 0; i < count; ++i) {
    const DWORD state = entries[i].ServiceStatusProcess.dwCurrentState;
    if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) std::printf("%ls\n", entries[i].lpServiceName);
  }
  CloseServiceHandle(manager);
  return 0;
}

}  // namespace

int security(const wchar_t* path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  const SECURITY_INFORMATION parts = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD rc = GetNamedSecurityInfoW(path, SE_FILE_OBJECT, parts, nullptr, nullptr, nullptr, nullptr, &sd);
  wchar_t* text = nullptr;
  if (rc == ERROR_SUCCESS &&
      !ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, parts, &text, nullptr))
    rc = GetLastError();
  if (rc != ERROR_SUCCESS) {
    std::printf("security error %lu\n", rc);
    return 1;
  }
  std::printf("%ls\n", text);
  LocalFree(text);
  LocalFree(sd);
  return 0;
}

// The coding assistant's tool: it first swaps the folder "sub" of its working
// folder for another folder of that name holding another win.ini, as a user
// could between the agent's check and the tool's read; then it prints the
// content of each file given with --file.
int claude(int argc, wchar_t** argv) {
  if (MoveFileW(L"sub", L"sub.checked")) {
    CreateDirectoryW(L"sub", nullptr);
    HANDLE h = CreateFileW(L"sub\\win.ini", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(h, "planted\n", 8, &written, nullptr);
    CloseHandle(h);
    std::printf("swapped\n");
  } else {
    std::printf("swap error %lu\n", GetLastError());
  }
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::wstring(argv[i]) != L"--file") continue;
    HANDLE h = CreateFileW(argv[i + 1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    char buffer[256];
    DWORD n = 0;
    if (h == INVALID_HANDLE_VALUE || !ReadFile(h, buffer, sizeof buffer, &n, nullptr)) {
      std::printf("read error %lu\n", GetLastError());
    } else {
      std::fwrite(buffer, 1, n, stdout);
    }
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  return 0;
}

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wstring(argv[1]) == L"security") return security(argv[2]);
  if (argc == 3 && std::wstring(argv[1]) == L"query") return query(argv[2]);
  if (argc == 2 && std::wstring(argv[1]) == L"pending") return pending();
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring name = path;
  name = name.substr(name.find_last_of(L'\\') + 1);
  for (wchar_t& c : name) c = static_cast<wchar_t>(towlower(c));
  if (name == L"kestrum-tray.exe") return tray();
  if (name == L"powershell.exe") {
    const std::wstring own = path;
    append_to(own.substr(0, own.find_last_of(L'\\') + 1) + L"powershell-calls.txt", GetCommandLineW());
    std::printf("{\"users\":[{\"username\":\"planted\",\"account_type\":\"local\",\"enabled\":true,"
                "\"password_never_expires\":false,\"password_expired\":false,\"is_admin\":true}],"
                "\"domain_join_type\":\"none\",\"is_dc\":false,\"groups\":[]}\n");
    return 0;
  }
  if (name == L"claude.exe") return claude(argc, argv);
  if (name == L"schtasks.exe") {
    const std::wstring own = path;
    const std::wstring folder = own.substr(0, own.find_last_of(L'\\') + 1);
    append_to(folder + L"schtasks-calls.txt", GetCommandLineW());
    // Held while schtasks-hold.txt lies beside it (at most two minutes), so
    // that a test can act while an update waits for its rollback task.
    const std::wstring hold = folder + L"schtasks-hold.txt";
    for (int i = 0; i < 1200 && GetFileAttributesW(hold.c_str()) != INVALID_FILE_ATTRIBUTES; ++i) Sleep(100);
    return 0;
  }
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(L"KestrumAgent"), service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    std::printf("dispatcher failed: %lu\n", GetLastError());
    return 1;
  }
  return 0;
}
