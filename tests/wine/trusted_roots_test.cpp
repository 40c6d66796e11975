// Which roots of the machine's ROOT store the Windows build trusts for wss,
// for real under Wine: a root that the store narrows in its properties to
// purposes without server authentication vouches for no server; the same
// root without that property does. The roots are put in and taken out by
// kestrum-cert-store.exe through the certificate store functions. (Wine's
// store cannot hold the "disallowed after" date of a root; what that date
// does is shown by the unit tests of platform/root_properties.)
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_server.h"
#include "temp_dir.h"
#include "test_ca.h"
#include "wine.h"

namespace kestrum::test {
namespace {

using namespace std::chrono_literals;

const char kConfigPath[] = "C:\\kestrum-roots-test\\agent.toml";
const std::string kServerAuth = "1.3.6.1.5.5.7.3.1";
const std::string kCodeSigning = "1.3.6.1.5.5.7.3.3";

std::string windows_path(const std::filesystem::path& p) {
  std::string s = "Z:" + p.string();
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

ProcessResult cert_store(std::vector<std::string> args) {
  args.insert(args.begin(), (windows_exe().parent_path() / "kestrum-cert-store.exe").string());
  return run_wine_program(args);
}

// A fresh CA in the machine's ROOT store with the given properties, taken
// out again however the test ends.
class StoredRoot {
 public:
  StoredRoot(const TestCa& ca, const std::vector<std::string>& properties) {
    der_file_ = windows_path(dir_.path() / "root.der");
    std::ofstream(dir_.path() / "root.der", std::ios::binary) << ca.cert_der;
    std::vector<std::string> args{"add", der_file_};
    args.insert(args.end(), properties.begin(), properties.end());
    added_ = cert_store(args);
  }
  ~StoredRoot() { cert_store({"remove", der_file_}); }
  const ProcessResult& added() const { return added_; }

 private:
  TempDir dir_{"kestrum-wine-roots"};
  std::string der_file_;
  ProcessResult added_;
};

struct Case {
  const char* name;
  std::vector<std::string> properties;
  bool trusted;
};

// Whether the store holds the root's purposes (CERT_ENHKEY_USAGE_PROP_ID),
// from kestrum-cert-store's "stored: ..." line.
bool holds_purposes(const std::string& out) {
  std::istringstream ids(out.substr(out.find("stored:") + 7));
  for (int id; ids >> id;)
    if (id == 9) return true;
  return false;
}

// Each case: a root stored with its properties, a wss server whose chain
// ends at it, and a foreground agent that either reaches the server or
// fails to connect without a WebSocket connection.
void check(const Case& c) {
  SCOPED_TRACE(c.name);
  const TestCa ca = make_test_ca(std::string("Kestrum Root Test CA ") + c.name);
  const StoredRoot root(ca, c.properties);
  ASSERT_EQ(root.added().exit_code, 0) << root.added().out << root.added().err;
  ASSERT_NE(root.added().out.find("stored:"), std::string::npos) << root.added().out;
  EXPECT_EQ(holds_purposes(root.added().out), !c.properties.empty()) << root.added().out;

  FakeServer server({.tls = true, .certificate = make_server_certificate(ca, "localhost")});
  const std::filesystem::path config = wine_host_path(kConfigPath);
  std::filesystem::create_directories(config.parent_path());
  std::ofstream(config) << "[server]\nurl = \"" << server.ws_url() << "\"\napi_key = \"wine-roots-key\"\n";
  WineOptions options;
  options.env["NO_COLOR"] = "1";
  auto agent = start_in_wine({"-c", kConfigPath, "run"}, options);
  if (c.trusted) {
    EXPECT_TRUE(server.wait_for_type("auth", 1, 90s)) << agent->output_so_far();
  } else {
    EXPECT_TRUE(agent->wait_for_output("Failed to connect to WebSocket server", 90s)) << agent->output_so_far();
    EXPECT_EQ(server.connections(), 0);
  }
  agent->stop(SIGINT, 30s);
}

TEST(WineTrustedRoots, TheStoresPurposesOfARootDecideWhetherItVouchesForServers) {
  const std::vector<Case> cases = {
      {"plain", {}, true},
      {"code signing only", {"--usages", kCodeSigning}, false},
      {"no purposes", {"--usages", "none"}, false},
      {"code signing and server", {"--usages", kCodeSigning + "," + kServerAuth}, true},
  };
  for (const Case& c : cases) check(c);
}

}  // namespace
}  // namespace kestrum::test
