#include <string>
#include <variant>

#include "actions/users.h"
#include "core/logging.h"

namespace kestrum::users {

namespace asio = boost::asio;
using protocol::UserActionType;

namespace {

constexpr std::string_view kTarget = "kestrum_agent::users";

// The account, group and password reach PowerShell only through these
// variables of its environment: the script texts are constants, and no value
// from the server is ever part of PowerShell code (PowerShell also ends a
// single-quoted string at the typographic quotes, so doubling the ASCII quote
// would not contain a name).
constexpr char kUserVariable[] = "KESTRUM_ACTION_USER";
constexpr char kGroupVariable[] = "KESTRUM_ACTION_GROUP";
constexpr char kPasswordVariable[] = "KESTRUM_ACTION_PASSWORD";

constexpr std::string_view kHead = R"PS(
[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false
$ErrorActionPreference = 'Stop'
)PS";

constexpr std::string_view kDomainRole = R"PS($isDC = $false
try {
  $role = (Get-CimInstance -ClassName Win32_ComputerSystem -ErrorAction SilentlyContinue).DomainRole
  $isDC = ($role -ge 4)
} catch {}
)PS";

constexpr std::string_view kCatch = R"PS(} catch {
  Write-Error $_.Exception.Message
  exit 1
}
)PS";

// The lines of one action on a domain controller and elsewhere.
struct ActionLines {
  std::string_view domain;
  std::string_view local;
};

constexpr ActionLines kNeverExpiresOn{
    "Set-ADUser -Identity $env:KESTRUM_ACTION_USER -PasswordNeverExpires $true\n",
    "Set-LocalUser -Name $env:KESTRUM_ACTION_USER -PasswordNeverExpires $true\n"};
constexpr ActionLines kNeverExpiresOff{
    "Set-ADUser -Identity $env:KESTRUM_ACTION_USER -PasswordNeverExpires $false\n",
    "Set-LocalUser -Name $env:KESTRUM_ACTION_USER -PasswordNeverExpires $false\n"};
constexpr ActionLines kEnable{"Set-ADUser -Identity $env:KESTRUM_ACTION_USER -Enabled $true\n",
                              "Enable-LocalUser -Name $env:KESTRUM_ACTION_USER\n"};
constexpr ActionLines kDisable{"Set-ADUser -Identity $env:KESTRUM_ACTION_USER -Enabled $false\n",
                               "Disable-LocalUser -Name $env:KESTRUM_ACTION_USER\n"};
// The password leaves the environment as soon as it is read, so that
// nothing PowerShell starts inherits it.
constexpr ActionLines kResetPassword{
    "$secPwd = ConvertTo-SecureString $env:KESTRUM_ACTION_PASSWORD -AsPlainText -Force\n"
    "Remove-Item Env:KESTRUM_ACTION_PASSWORD\n"
    "Set-ADAccountPassword -Identity $env:KESTRUM_ACTION_USER -Reset -NewPassword $secPwd\n"
    "Set-ADUser -Identity $env:KESTRUM_ACTION_USER -ChangePasswordAtLogon $false\n",
    "$pw = ConvertTo-SecureString -String $env:KESTRUM_ACTION_PASSWORD -AsPlainText -Force\n"
    "Remove-Item Env:KESTRUM_ACTION_PASSWORD\n"
    "Set-LocalUser -Name $env:KESTRUM_ACTION_USER -Password $pw\n"};
constexpr ActionLines kAddToGroup{
    "Add-ADGroupMember -Identity $env:KESTRUM_ACTION_GROUP -Members $env:KESTRUM_ACTION_USER\n",
    "Add-LocalGroupMember -Group $env:KESTRUM_ACTION_GROUP -Member $env:KESTRUM_ACTION_USER\n"};
constexpr ActionLines kRemoveFromGroup{
    "Remove-ADGroupMember -Identity $env:KESTRUM_ACTION_GROUP -Members $env:KESTRUM_ACTION_USER -Confirm:$false\n",
    "Remove-LocalGroupMember -Group $env:KESTRUM_ACTION_GROUP -Member $env:KESTRUM_ACTION_USER -Confirm:$false\n"};

std::string framed_script(const ActionLines& lines) {
  std::string s(kHead);
  s += kDomainRole;
  s += "if ($isDC) {\ntry {\nImport-Module ActiveDirectory -ErrorAction Stop\n";
  s += lines.domain;
  s += "Write-Output 'OK'\n";
  s += kCatch;
  s += "} else {\ntry {\n";
  s += lines.local;
  s += "Write-Output 'OK'\n";
  s += kCatch;
  s += "}\n";
  return s;
}

// A local account, on a domain controller too. Its first password is random
// and made inside PowerShell, so that it is in no file; the server sets the
// real one with reset_password. New-LocalUser's -PasswordNeverExpires is a
// switch: a bare "$false" after it would be a stray argument. The
// administrators group is named by its well-known SID, not by the English
// name.
std::string create_user_script(bool is_admin) {
  std::string s(kHead);
  s += "try {\n";
  s += "$initialPw = [Guid]::NewGuid().ToString('N') + 'Zq7#'\n";
  s += "$pw = ConvertTo-SecureString -String $initialPw -AsPlainText -Force\n";
  s += "New-LocalUser -Name $env:KESTRUM_ACTION_USER -Password $pw -PasswordNeverExpires:$false\n";
  s += is_admin ? "Add-LocalGroupMember -SID 'S-1-5-32-544' -Member $env:KESTRUM_ACTION_USER\n" : "\n";
  s += "Write-Output 'OK - user created; use ResetPassword to set a real password'\n";
  s += kCatch;
  return s;
}

struct PreparedAction {
  std::string script;
  std::vector<std::pair<std::string, std::string>> env;
};

// The script and its environment; a text when the action cannot be built.
std::variant<PreparedAction, std::string> prepare(const protocol::UserActionPayload& action) {
  PreparedAction prepared;
  prepared.env.emplace_back(kUserVariable, action.username);
  auto group = [&](std::string_view name) -> std::optional<std::string> {
    if (!action.group_name || action.group_name->empty()) return std::string(name) + " requires group_name";
    prepared.env.emplace_back(kGroupVariable, *action.group_name);
    return std::nullopt;
  };
  std::optional<std::string> refused;
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, UserActionType::SetPasswordNeverExpires>) {
          prepared.script = framed_script(a.value ? kNeverExpiresOn : kNeverExpiresOff);
        } else if constexpr (std::is_same_v<T, UserActionType::SetEnabled>) {
          prepared.script = framed_script(a.value ? kEnable : kDisable);
        } else if constexpr (std::is_same_v<T, UserActionType::CreateLocalUser>) {
          prepared.script = create_user_script(a.is_admin);
        } else if constexpr (std::is_same_v<T, UserActionType::ResetPassword>) {
          prepared.env.emplace_back(kPasswordVariable, a.new_password);
          prepared.script = framed_script(kResetPassword);
        } else if constexpr (std::is_same_v<T, UserActionType::AddToGroup>) {
          refused = group("add_to_group");
          prepared.script = framed_script(kAddToGroup);
        } else {
          refused = group("remove_from_group");
          prepared.script = framed_script(kRemoveFromGroup);
        }
      },
      action.action.value);
  if (refused) return *refused;
  return prepared;
}

}  // namespace

asio::awaitable<protocol::UserActionResultPayload> run_user_action(protocol::UserActionPayload action,
                                                                   std::chrono::milliseconds timeout) {
  const std::string action_id = action.action_id.to_string();
  logging::info(kTarget, "[INFO] Executing user action for username={} action_id={}", action.username, action_id);
  protocol::UserActionResultPayload result;
  result.action_id = action.action_id;
  result.success = false;

  auto prepared = prepare(action);
  if (auto* refused = std::get_if<std::string>(&prepared)) {
    result.message = std::move(*refused);
  } else {
    auto& p = std::get<PreparedAction>(prepared);
    PowerShellFileOutcome run = co_await run_powershell_file("kestrum_user_action_", p.script, std::move(p.env),
                                                             timeout);
    if (auto* f = std::get_if<PowerShellFileOutcome::WriteFailed>(&run.value)) {
      result.message = "Failed to write user action script: " + f->error;
    } else if (auto* f = std::get_if<PowerShellFileOutcome::LaunchFailed>(&run.value)) {
      result.message = "Failed to launch PowerShell: " + f->error;
    } else if (std::holds_alternative<PowerShellFileOutcome::TimedOut>(run.value)) {
      result.message =
          fmt::format("Timeout after {}s", std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
    } else {
      auto& done = std::get<PowerShellFileOutcome::Completed>(run.value);
      result.success = done.exit_code == 0;
      result.message = result.success || done.stderr_text.empty() ? std::move(done.stdout_text)
                                                                   : std::move(done.stderr_text);
    }
  }
  if (result.success)
    logging::info(kTarget, "[INFO] User action succeeded: action_id={} msg={}", action_id, *result.message);
  else
    logging::warn(kTarget, "[WARNING] User action failed: action_id={} msg={}", action_id, *result.message);
  co_return result;
}

}  // namespace kestrum::users
