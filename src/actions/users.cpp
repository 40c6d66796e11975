/*
 * Collects the machine's user accounts and groups by running a fixed PowerShell script, and
 * decides when to collect again. collect_user_inventory goes through run_powershell_file, which
 * writes the script to a temporary file, runs System32's PowerShell on it under a time-out and
 * removes the file. It then hands stdout to read_user_inventory, which reads the JSON through the
 * record descriptions of RawOutput and RawEntry and converts the loosely typed values into
 * protocol accounts and groups. A stamp file in the data folder holds the Unix seconds of the last
 * collection: user_inventory_due reads it, and record_user_inventory_time rewrites it. Collection
 * failures are logged and yield nullopt.
 */
#include "actions/users.h"

#include <charconv>
#include <system_error>

#include "actions/child.h"
#include "core/logging.h"
#include "platform/file_io.h"
#include "platform/paths.h"
#include "platform/system_tools.h"
#include "platform/utf8.h"
#include "protocol/record.h"

namespace kestrum::users {

namespace asio = boost::asio;
using protocol::Value;

namespace {

constexpr std::string_view kTarget = "kestrum_agent::users";

// Prints one line of compact JSON: the accounts, the groups, whether the
// machine is a domain controller and how it is joined. Administrators are
// the members of the group with the well-known SID S-1-5-32-544, whatever
// the system's language calls it. Get-LocalUser knows only when a password
// expires: "never" and "expired" are read from that. The output encoding is
// UTF-8 without a byte-order mark, which would otherwise lead the output.
constexpr std::string_view kCollectionScript = R"PS(
[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false
$ErrorActionPreference = 'SilentlyContinue'

function Get-UtcText($date) {
  if ($null -eq $date -or $date -eq [DateTime]::MinValue) { return $null }
  return $date.ToUniversalTime().ToString('yyyy-MM-ddTHH:mm:ssZ')
}
function Get-TextOrNull($value) {
  if ([string]::IsNullOrEmpty([string]$value)) { return $null }
  return [string]$value
}

$isDC = $false
try {
  $role = (Get-CimInstance -ClassName Win32_ComputerSystem -ErrorAction Stop).DomainRole
  $isDC = ($role -ge 4)
} catch {}
$hasAD = [bool](Get-Module -ListAvailable -Name ActiveDirectory)

$users = @()
if (-not $isDC) {
  $adminSids = @()
  try {
    $adminSids = @(Get-LocalGroupMember -SID 'S-1-5-32-544' -ErrorAction Stop | ForEach-Object { $_.SID.Value })
  } catch { [Console]::Error.WriteLine("[ERROR] Get-LocalGroupMember failed: $_") }
  try {
    $now = Get-Date
    foreach ($u in @(Get-LocalUser -ErrorAction Stop)) {
      $users += [ordered]@{
        username = $u.Name
        display_name = Get-TextOrNull $u.FullName
        account_type = 'local'
        enabled = [bool]$u.Enabled
        password_never_expires = ($null -eq $u.PasswordExpires)
        password_expired = ($null -ne $u.PasswordExpires -and $u.PasswordExpires -lt $now)
        last_logon = Get-UtcText $u.LastLogon
        is_admin = ($adminSids -contains $u.SID.Value)
        email = $null
        upn = $null
        department = $null
        title = $null
      }
    }
  } catch { [Console]::Error.WriteLine("[ERROR] Get-LocalUser failed: $_") }
}

if ($hasAD) {
  try {
    Import-Module ActiveDirectory -ErrorAction Stop
    $properties = 'DisplayName,Enabled,PasswordNeverExpires,PasswordExpired,LastLogonDate,MemberOf,EmailAddress,UserPrincipalName,Department,Title'.Split(',')
    foreach ($u in @(Get-ADUser -Filter * -Properties $properties -ErrorAction Stop)) {
      $admin = $false
      foreach ($dn in @($u.MemberOf)) { if ($dn -match 'CN=Domain Admins|CN=Administrators') { $admin = $true } }
      $users += [ordered]@{
        username = $u.SamAccountName
        display_name = Get-TextOrNull $u.DisplayName
        account_type = 'domain'
        enabled = [bool]$u.Enabled
        password_never_expires = [bool]$u.PasswordNeverExpires
        password_expired = [bool]$u.PasswordExpired
        last_logon = Get-UtcText $u.LastLogonDate
        is_admin = $admin
        email = Get-TextOrNull $u.EmailAddress
        upn = Get-TextOrNull $u.UserPrincipalName
        department = Get-TextOrNull $u.Department
        title = Get-TextOrNull $u.Title
      }
    }
  } catch { [Console]::Error.WriteLine("[ERROR] Get-ADUser failed: $_") }
}

$joinType = 'none'
$domainName = $null
$tenantId = $null
try {
  $aad = $false
  $domainJoined = $false
  $workplace = $false
  foreach ($line in @(dsregcmd /status)) {
    if ($line -match 'AzureAdJoined\s*:\s*YES') { $aad = $true }
    if ($line -match 'DomainJoined\s*:\s*YES') { $domainJoined = $true }
    if ($line -match 'WorkplaceJoined\s*:\s*YES') { $workplace = $true }
    if ($line -match 'TenantId\s*:\s*(.+)') { $tenantId = $Matches[1].Trim() }
    if ($line -match 'DomainName\s*:\s*(.+)') { $domainName = $Matches[1].Trim() }
  }
  if ($aad -and $domainJoined) { $joinType = 'hybrid' }
  elseif ($aad) { $joinType = 'aad' }
  elseif ($domainJoined) { $joinType = 'ad' }
  elseif ($workplace) { $joinType = 'aad' }
} catch { [Console]::Error.WriteLine("[ERROR] dsregcmd failed: $_") }

$groups = @()
if (-not $isDC) {
  try {
    foreach ($g in @(Get-LocalGroup -ErrorAction Stop)) {
      $members = @()
      foreach ($m in @(Get-LocalGroupMember -SID $g.SID -ErrorAction SilentlyContinue)) {
        $members += ($m.Name -replace '^.*\\', '')
      }
      $groups += [ordered]@{
        name = $g.Name
        description = Get-TextOrNull $g.Description
        group_type = 'local'
        members = $members
      }
    }
  } catch { [Console]::Error.WriteLine("[ERROR] Get-LocalGroup failed: $_") }
} elseif ($hasAD) {
  try {
    Import-Module ActiveDirectory -ErrorAction Stop
    foreach ($g in @(Get-ADGroup -Filter * -Properties Description,GroupScope,GroupCategory -ErrorAction Stop)) {
      $members = @()
      foreach ($m in @(Get-ADGroupMember -Identity $g.DistinguishedName -ErrorAction SilentlyContinue)) {
        if ($m.objectClass -eq 'user') { $members += $m.SamAccountName }
      }
      $groups += [ordered]@{
        name = $g.SamAccountName
        description = Get-TextOrNull $g.Description
        group_type = 'domain'
        members = $members
      }
    }
  } catch { [Console]::Error.WriteLine("[ERROR] Get-ADGroup failed: $_") }
}

[ordered]@{
  users = $users
  domain_join_type = $joinType
  domain_name = $domainName
  m365_tenant_id = $tenantId
  is_dc = $isDC
  groups = $groups
} | ConvertTo-Json -Depth 5 -Compress
)PS";

// What the script prints, as the agent reads it.
struct RawOutput {
  // Kept as a loose value: read_user_inventory accepts either an array of entries or one bare
  // object as a single entry.
  Value users;
  std::string domain_join_type;
  std::optional<Value> domain_name;
  std::optional<Value> m365_tenant_id;
  bool is_dc = false;
  // Used only when it is an array; any other shape leaves the inventory without groups.
  Value groups;
};

// The flags are loose values so that json_value_truthy can accept either a JSON boolean or the
// text "true" in any letter case.
struct RawEntry {
  std::string username;
  std::optional<Value> display_name;
  std::string account_type;
  Value enabled;
  Value password_never_expires;
  Value password_expired;
  std::optional<Value> last_logon;
  Value is_admin;
  std::optional<Value> email;
  std::optional<Value> upn;
  std::optional<Value> department;
  std::optional<Value> title;
};

}  // namespace

}  // namespace kestrum::users

namespace kestrum::protocol {

// The keys match the script's final ordered hashtable, the single object that ConvertTo-Json
// prints.
constexpr auto describe(Type<users::RawOutput>) {
  using T = users::RawOutput;
  return record<T>("RawOutput", req("users", &T::users), req("domain_join_type", &T::domain_join_type),
                   opt("domain_name", &T::domain_name), opt("m365_tenant_id", &T::m365_tenant_id),
                   def("is_dc", &T::is_dc), def("groups", &T::groups));
}

// The keys match the per-user hashtable that both the local and the domain branch of the script
// build; an entry that fails to read is skipped, not fatal.
constexpr auto describe(Type<users::RawEntry>) {
  using T = users::RawEntry;
  return record<T>("RawEntry", req("username", &T::username), opt("display_name", &T::display_name),
                   req("account_type", &T::account_type), req("enabled", &T::enabled),
                   req("password_never_expires", &T::password_never_expires),
                   req("password_expired", &T::password_expired), opt("last_logon", &T::last_logon),
                   req("is_admin", &T::is_admin), opt("email", &T::email), opt("upn", &T::upn),
                   opt("department", &T::department), opt("title", &T::title));
}

}  // namespace kestrum::protocol

namespace kestrum::users {

namespace {

// A JSON value of the script's output as text, for the log: at most 200
// bytes, never half a character.
std::string raw_excerpt(std::string_view text) {
  // Cuts only when the text is longer than 200 bytes. If byte 200 is a UTF-8 continuation byte
  // (10xxxxxx), end steps back to the lead byte of that character, so the whole character is
  // dropped rather than split.
  std::size_t end = std::min<std::size_t>(text.size(), 200);
  if (end < text.size())
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// Empty or non-string texts become nullopt; the flags go through json_value_truthy.
protocol::UserAccount account_of(RawEntry entry) {
  protocol::UserAccount a;
  a.username = std::move(entry.username);
  a.display_name = json_value_string(entry.display_name);
  a.account_type = std::move(entry.account_type);
  a.enabled = json_value_truthy(entry.enabled);
  a.password_never_expires = json_value_truthy(entry.password_never_expires);
  a.password_expired = json_value_truthy(entry.password_expired);
  a.last_logon = json_value_string(entry.last_logon);
  a.is_admin = json_value_truthy(entry.is_admin);
  a.email = json_value_string(entry.email);
  a.upn = json_value_string(entry.upn);
  a.department = json_value_string(entry.department);
  a.title = json_value_string(entry.title);
  return a;
}

// A clock set before the epoch gives nullopt, which user_inventory_due treats as due.
std::optional<std::uint64_t> unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds);
}

// "+" and digits; anything else is 0.
std::uint64_t stamp_value(std::string_view text) {
  // Examples: "+1700" gives 1700; "12a", "-5", "" and a value too large for 64 bits (from_chars
  // reports out of range) all give 0.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// Lowers ASCII letters only, independent of the locale; every other byte passes through unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// "none" is the same join type the script reports when it finds no join.
protocol::UserInventory empty_user_inventory() {
  protocol::UserInventory inventory;
  inventory.domain_join_type = "none";
  return inventory;
}

// An empty string counts as absent, as the script's Get-TextOrNull does.
std::optional<std::string> json_value_string(const std::optional<Value>& value) {
  if (!value || value->kind() != Value::Kind::String || value->as_string().empty()) return std::nullopt;
  return value->as_string();
}

// Examples: boolean true gives true; "TRUE" and "True" give true; "yes", "1", a number or null
// give false.
bool json_value_truthy(const Value& value) {
  if (value.kind() == Value::Kind::Bool) return value.as_bool();
  if (value.kind() != Value::Kind::String) return false;
  const std::string& s = value.as_string();
  constexpr std::string_view kTrue = "true";
  if (s.size() != kTrue.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (ascii_lower(s[i]) != kTrue[i]) return false;
  return true;
}

// Elements without a string name are dropped; a missing or non-string group_type falls back to
// "local"; members that are not strings are skipped.
std::vector<protocol::UserGroup> collect_user_groups(const Value::Array& elements) {
  std::vector<protocol::UserGroup> groups;
  for (const Value& element : elements) {
    const Value* name = element.find("name");
    if (name == nullptr || name->kind() != Value::Kind::String) continue;
    protocol::UserGroup g;
    g.name = name->as_string();
    if (const Value* d = element.find("description"); d != nullptr && d->kind() == Value::Kind::String)
      g.description = d->as_string();
    const Value* type = element.find("group_type");
    g.group_type = type != nullptr && type->kind() == Value::Kind::String ? type->as_string() : "local";
    if (const Value* members = element.find("members"); members != nullptr && members->is_array())
      for (const Value& m : members->as_array())
        if (m.kind() == Value::Kind::String) g.members.push_back(m.as_string());
    groups.push_back(std::move(g));
  }
  return groups;
}

std::optional<protocol::UserInventory> read_user_inventory(std::string_view output) {
  // Output made only of whitespace counts as empty.
  const std::string_view text = platform::trim_unicode_space(output);
  if (text.empty()) {
    logging::warn(kTarget, "[WARNING] User collection produced empty output");
    return std::nullopt;
  }
  Result<RawOutput> read = protocol::read_json<RawOutput>(text);
  if (!read.ok()) {
    logging::error(kTarget, "[ERROR] Failed to parse user collection JSON: {} | raw: {}", read.error().message(),
                   raw_excerpt(text));
    return std::nullopt;
  }
  RawOutput raw = std::move(read).value();

  protocol::UserInventory inventory;
  std::vector<const Value*> entries;
  if (raw.users.is_array())
    for (const Value& v : raw.users.as_array()) entries.push_back(&v);
  else if (raw.users.is_object())
    entries.push_back(&raw.users);
  // Each entry is read on its own, so one malformed account does not cost the others.
  for (const Value* v : entries) {
    // Of a key repeated inside one object, the last value counts.
    Result<RawEntry> entry = protocol::read_held<RawEntry>(v->deduplicated(), protocol::HeldFlavor::JsonValue);
    if (entry.ok()) inventory.users.push_back(account_of(std::move(entry).value()));
  }
  inventory.domain_join_type = std::move(raw.domain_join_type);
  inventory.domain_name = json_value_string(raw.domain_name);
  inventory.m365_tenant_id = json_value_string(raw.m365_tenant_id);
  inventory.is_dc = raw.is_dc;
  if (raw.groups.is_array()) inventory.groups = collect_user_groups(raw.groups.as_array());
  return inventory;
}

// The script takes no input, so it runs with no extra environment variables.
asio::awaitable<std::optional<protocol::UserInventory>> collect_user_inventory(std::chrono::milliseconds timeout) {
  logging::info(kTarget, "[INFO] Starting user inventory collection");
  std::vector<std::pair<std::string, std::string>> no_env;
  PowerShellFileOutcome run =
      co_await run_powershell_file("kestrum_user_collect_", kCollectionScript, std::move(no_env), timeout);
  if (auto* f = std::get_if<PowerShellFileOutcome::WriteFailed>(&run.value)) {
    logging::error(kTarget, "[ERROR] Failed to write user collection script to temp file: {}", f->error);
    co_return std::nullopt;
  }
  if (auto* f = std::get_if<PowerShellFileOutcome::LaunchFailed>(&run.value)) {
    logging::error(kTarget, "[ERROR] Failed to launch user collection PowerShell script: {}", f->error);
    co_return std::nullopt;
  }
  if (std::holds_alternative<PowerShellFileOutcome::TimedOut>(run.value)) {
    logging::error(kTarget, "[ERROR] User collection PowerShell script timed out after {}s",
                   std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
    co_return std::nullopt;
  }
  auto& done = std::get<PowerShellFileOutcome::Completed>(run.value);
  // The script writes each failed source to stderr and still prints its JSON, so stderr text does
  // not mean failure and is logged only at debug level.
  if (!done.stderr_text.empty()) logging::debug(kTarget, "[INFO] User collection PS stderr: {}", done.stderr_text);
  std::optional<protocol::UserInventory> inventory = read_user_inventory(done.stdout_text);
  if (inventory) logging::info(kTarget, "[INFO] User inventory collected from Windows");
  co_return inventory;
}

std::filesystem::path user_inventory_stamp_path() { return platform::data_dir() / "last-user-inventory.txt"; }

bool user_inventory_due(std::uint64_t interval_hours) {
  // The last second that the system clock can hold.
  constexpr std::uint64_t kLatestStamp = 910'692'730'085;
  std::string content;
  // Any problem with the stamp makes collection due rather than blocking it: a read reported as
  // failed, or content that is not valid UTF-8.
  if (platform::read_file(user_inventory_stamp_path(), content) || !platform::is_valid_utf8(content)) return true;
  const std::uint64_t stamp = stamp_value(platform::trim_unicode_space(content));
  const std::optional<std::uint64_t> now = unix_now();
  // A stamp beyond the clock's range or later than now (a clock moved back) is also due; an
  // unparsable stamp reads as 0 and so is almost always past the interval.
  if (stamp > kLatestStamp || !now || stamp > *now) return true;
  const std::uint64_t interval =
      interval_hours > UINT64_MAX / 3600 ? UINT64_MAX : interval_hours * 3600;  // saturates
  return *now - stamp >= interval;
}

// Both the folder creation error and the write's result are ignored; a clock before the epoch
// writes 0, which the next due check sees as long past.
void record_user_inventory_time() {
  const std::filesystem::path path = user_inventory_stamp_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  (void)platform::replace_file(path, std::to_string(unix_now().value_or(0)));
}

asio::awaitable<PowerShellFileOutcome> run_powershell_file(std::string_view prefix, std::string_view script,
                                                           std::vector<std::pair<std::string, std::string>> env,
                                                           std::chrono::milliseconds timeout) {
  // The script is kept in a temporary file named by the prefix with the ps1 extension, because
  // PowerShell is run on a file, not on text.
  Result<actions::TempScript> file = co_await actions::TempScript::create(prefix, "ps1", std::string(script));
  if (!file.ok()) co_return PowerShellFileOutcome{PowerShellFileOutcome::WriteFailed{file.error().message()}};
  actions::TempScript script_file = std::move(file).value();

  platform::ProcessSpec spec;
  // The agent's own script: System32's PowerShell, never one planted on PATH.
  spec.program = platform::path_text(platform::powershell_path());
  // NoProfile keeps user profiles out of the run, NonInteractive prevents waiting on a prompt, and
  // Bypass lets the unsigned temporary script run.
  spec.args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", script_file.path_text()};
  spec.env = std::move(env);
  spec.timeout = timeout;
  // Stdout is capped at kParsedOutputCap, the same cap used when it is turned into text below.
  spec.stdout_cap = actions::kParsedOutputCap;
  platform::ProcessOutcome run = co_await actions::run_child(std::move(spec));
  // The temporary file is removed after the child ends, whatever the outcome, before that outcome
  // is mapped.
  co_await script_file.remove();

  using Kind = platform::ProcessOutcome::Kind;
  switch (run.kind) {
    case Kind::exited: {
      // Outputs are trimmed of Unicode whitespace, so callers see no trailing newline.
      std::string out = actions::capped_output_text(run.out, "", actions::kParsedOutputCap);
      // A byte-order mark is the console encoding's, not the script's output.
      if (out.starts_with("\xEF\xBB\xBF")) out.erase(0, 3);
      const std::string err = actions::capped_output_text(run.err, "");
      co_return PowerShellFileOutcome{PowerShellFileOutcome::Completed{
          run.exit_code, std::string(platform::trim_unicode_space(out)), std::string(platform::trim_unicode_space(err))}};
    }
    case Kind::timed_out:
      co_return PowerShellFileOutcome{PowerShellFileOutcome::TimedOut{}};
    // These three kinds all become a launch failure carrying the text that start_error_text
    // derives from the outcome.
    case Kind::failed_to_start:
    case Kind::refused:
    case Kind::cancelled:
      break;
  }
  co_return PowerShellFileOutcome{PowerShellFileOutcome::LaunchFailed{actions::start_error_text(run)}};
}

}  // namespace kestrum::users
