// A child for the process-runner tests, built for Linux and as a Windows
// .exe. Its arguments are steps, done in order:
//
//   out TEXT | err TEXT   write TEXT (\xNN and \n escapes) to stdout / stderr
//   spam MB               write MB mebibytes of text to stdout
//   grandchild FILE       start a copy of itself that inherits the outputs and
//                         appends a line to FILE every 50 ms, for ever
//   sleep MS              sleep
//   env NAME              print the variable's value, or <unset>
//   cwd                   print the current folder
//   args ...              print each remaining argument as [arg] on a line
//   output-access         print the process's user SID, a line break and the
//                         access list of its standard output in SDDL
//                         (Windows; elsewhere nothing)
//   exit N                end with code N
//   crash                 end with an access violation
//
// With KESTRUM_CHILD_STEPS set, its words are the steps and the arguments are
// ignored: the helper then stands in for a program that another program
// starts with arguments of its own (a fake sc.exe beside the agent).
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#else
#include <spawn.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

// Dies of the access violation itself. A sanitizer build would otherwise
// catch the null store (or the fault) and end with an exit code of its own,
// and the runner would see an ordinary exit.
__attribute__((no_sanitize("undefined"))) void crash() {
  std::signal(SIGSEGV, SIG_DFL);
  // Through a volatile pointer, so the compiler cannot see the null and
  // put a trap of its own in place of the access.
  volatile int* volatile target = nullptr;
  *target = 1;
}

std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

void write(std::FILE* f, const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fflush(f);
}

[[noreturn]] void heartbeat(const char* file) {
  for (;;) {
    std::ofstream(file, std::ios::app) << "beat\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

#ifdef _WIN32
LONG WINAPI end_with_code(EXCEPTION_POINTERS*) { return EXCEPTION_EXECUTE_HANDLER; }

void start_grandchild(const char* file) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"\"" + std::wstring(self) + L"\" heartbeat \"" +
                      std::filesystem::path(file).wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    std::fprintf(stderr, "grandchild failed: %lu\n", GetLastError());
    std::exit(90);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

void print_output_access() {
  std::string text;
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    LPSTR sid = nullptr;
    if (size != 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size) &&
        ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) {
      text = sid;
      LocalFree(sid);
    }
    CloseHandle(token);
  }
  text += '\n';
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD got = GetSecurityInfo(GetStdHandle(STD_OUTPUT_HANDLE), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, nullptr, nullptr, &descriptor);
  LPSTR sddl = nullptr;
  if (got != ERROR_SUCCESS) {
    text += "<GetSecurityInfo failed: " + std::to_string(got) + ">";
  } else if (ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1,
                                                                  DACL_SECURITY_INFORMATION, &sddl, nullptr)) {
    text += sddl;
    LocalFree(sddl);
  }
  if (descriptor != nullptr) LocalFree(descriptor);
  write(stdout, text);
}
#else
void print_output_access() {}

void start_grandchild(const char* file) {
  char self[] = "/proc/self/exe";
  char beat[] = "heartbeat";
  std::string path(file);
  char* argv[] = {self, beat, path.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self, nullptr, nullptr, argv, environ) != 0) std::exit(90);
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  SetUnhandledExceptionFilter(end_with_code);
#endif
  std::vector<std::string> words;
  if (const char* steps = std::getenv("KESTRUM_CHILD_STEPS")) {
    words.push_back(argv[0]);
    std::string word;
    for (const char* c = steps;; ++c) {
      if (*c == ' ' || *c == '\0') {
        if (!word.empty()) words.push_back(word);
        word.clear();
        if (*c == '\0') break;
      } else {
        word += *c;
      }
    }
  } else {
    words.assign(argv, argv + argc);
  }
  std::vector<char*> pointers;
  for (std::string& w : words) pointers.push_back(w.data());
  argc = static_cast<int>(pointers.size());
  argv = pointers.data();
  for (int i = 1; i < argc; ++i) {
    const std::string_view step = argv[i];
    const char* arg = i + 1 < argc ? argv[i + 1] : "";
    if (step == "out") {
      write(stdout, unescape(arg));
      ++i;
    } else if (step == "err") {
      write(stderr, unescape(arg));
      ++i;
    } else if (step == "spam") {
      const std::string block(64 * 1024 - 1, 'x');
      for (long n = std::atol(arg) * 16; n > 0; --n) {
        std::fwrite(block.data(), 1, block.size(), stdout);
        std::fputc('\n', stdout);
      }
      std::fflush(stdout);
      ++i;
    } else if (step == "grandchild") {
      start_grandchild(arg);
      ++i;
    } else if (step == "heartbeat") {
      heartbeat(arg);
    } else if (step == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(arg)));
      ++i;
    } else if (step == "env") {
      const char* value = std::getenv(arg);
      write(stdout, value != nullptr ? value : "<unset>");
      ++i;
    } else if (step == "cwd") {
      write(stdout, std::filesystem::current_path().string());
    } else if (step == "args") {
      for (++i; i < argc; ++i) write(stdout, std::string("[") + argv[i] + "]\n");
    } else if (step == "output-access") {
      print_output_access();
    } else if (step == "exit") {
      return std::atoi(arg);
    } else if (step == "crash") {
      crash();
    } else {
      std::fprintf(stderr, "unknown step %s\n", argv[i]);
      return 99;
    }
  }
  return 0;
}
