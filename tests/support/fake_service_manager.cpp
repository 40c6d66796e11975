/*
 * Stands in for the platform service-control calls with in-memory records held by
 * FakeServiceControl. connect hands out a FakeManager, which opens or creates FakeServiceHandle
 * objects; each of these is a Handle, so open_handles() counts those still alive. Each operation
 * first goes through call(), which journals it and may return a scripted failure, and only then
 * locks the mutex to read or change the record keyed by the lower-cased name. FakeServiceHost
 * separately stores the registered control handler and every status report, waking waiters on each
 * report.
 */
#include "fake_service_manager.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>

#include <fmt/format.h>

namespace kestrum::test {

namespace {

std::string lower(std::string s) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 127; lookups therefore
  // ignore case, so "Foo" and "FOO" share one record.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::error_code sys(int code) { return {code, std::system_category()}; }

class Handle {
 public:
  // Counts itself in open_ for its whole lifetime; since it locks mutex_, it must never be
  // constructed or destroyed while that mutex is held.
  explicit Handle(FakeServiceControl& c) : control_(c) {
    std::lock_guard lock(control_.mutex_);
    ++control_.open_;
  }
  ~Handle() {
    std::lock_guard lock(control_.mutex_);
    --control_.open_;
  }

 protected:
  FakeServiceControl& control_;
};

class FakeServiceHandle final : public platform::Service, Handle {
 public:
  FakeServiceHandle(FakeServiceControl& c, std::string name) : Handle(c), name_(std::move(name)) {}

  std::error_code query_status(platform::ServiceStatus& out) override {
    // The scripted failure is checked before the record, so it wins even for a removed service;
    // the call is journaled either way.
    if (auto ec = control_.call("query " + name_, "query " + name_)) return ec;
    std::lock_guard lock(control_.mutex_);
    out = record().status;
    return {};
  }
  std::error_code start() override {
    if (auto ec = control_.call("start " + name_, "start " + name_)) return ec;
    std::lock_guard lock(control_.mutex_);
    FakeService& s = record();
    // Starting only works from Stopped; any other state returns system code 1056 without calling
    // on_start.
    if (s.status.state != platform::ServiceState::Stopped) return sys(1056);
    // on_start runs under mutex_, so it may change the record but must not call FakeServiceControl
    // methods that lock.
    if (control_.on_start)
      control_.on_start(s);
    else
      s.status = {platform::ServiceState::Running, 0, 0};
    return {};
  }
  std::error_code stop() override {
    if (auto ec = control_.call("stop " + name_, "stop " + name_)) return ec;
    std::lock_guard lock(control_.mutex_);
    FakeService& s = record();
    if (s.status.state == platform::ServiceState::Stopped) return sys(1062);
    if (control_.on_stop)
      control_.on_stop(s);
    else
      s.status = {platform::ServiceState::Stopped, 0, 0};
    return {};
  }
  std::error_code remove() override {
    if (auto ec = control_.call("delete " + name_, "delete " + name_)) return ec;
    std::lock_guard lock(control_.mutex_);
    // The record goes at once, but this handle stays open and its later calls fall back to the
    // shared record from record().
    control_.services_.erase(lower(name_));
    return {};
  }
  std::error_code set_description(std::string_view text) override {
    if (auto ec = control_.call(fmt::format("describe {} \"{}\"", name_, text), "describe " + name_)) return ec;
    std::lock_guard lock(control_.mutex_);
    record().description = std::string(text);
    return {};
  }

 private:
  FakeService& record() {
    // One static record shared by every handle whose service was removed, so calls after remove()
    // read and write it instead of failing.
    static FakeService gone;
    auto it = control_.services_.find(lower(name_));
    return it == control_.services_.end() ? gone : it->second;
  }
  std::string name_;
};

class FakeManager final : public platform::ServiceManager, Handle {
 public:
  using Handle::Handle;

  std::error_code open_service(std::string_view name, std::uint32_t access,
                               std::unique_ptr<platform::Service>& out) override {
    const std::string n(name);
    // The access mask is journaled in hex, e.g. "open KestrumAgent 0x10024", while the failure key
    // is just "open <name>".
    if (auto ec = control_.call(fmt::format("open {} {:#x}", n, access), "open " + n)) return ec;
    {
      std::lock_guard lock(control_.mutex_);
      if (!control_.services_.count(lower(n))) return sys(1060);
    }
    // Made after the lock scope closes, since the handle's constructor locks mutex_ itself.
    out = std::make_unique<FakeServiceHandle>(control_, n);
    return {};
  }

  std::error_code create_service(const platform::NewService& service, std::uint32_t access,
                                 std::unique_ptr<platform::Service>& out) override {
    if (auto ec = control_.call(fmt::format("create {} {:#x} [{}] \"{}\"", service.name, access,
                                            platform::service_command_line(service), service.display_name),
                                "create " + service.name))
      return ec;
    {
      std::lock_guard lock(control_.mutex_);
      // A name already present in any letter case returns 1073; a new record starts Stopped with
      // exit code 1077 and keeps the given name in spec.
      if (control_.services_.count(lower(service.name))) return sys(1073);
      FakeService s;
      s.spec = service;
      s.status = {platform::ServiceState::Stopped, 1077, 0};
      control_.services_[lower(service.name)] = s;
    }
    out = std::make_unique<FakeServiceHandle>(control_, service.name);
    return {};
  }
};

}  // namespace

std::error_code FakeServiceControl::call(const std::string& entry, const std::string& failure_key) {
  std::lock_guard lock(mutex_);
  journal_.push_back(entry);
  // Failures match the exact string passed to fail(), without lower-casing, and stay in force for
  // every later matching call.
  if (auto it = failures_.find(failure_key); it != failures_.end()) return sys(it->second);
  return {};
}

std::error_code FakeServiceControl::connect(std::uint32_t access, std::unique_ptr<platform::ServiceManager>& out) {
  if (auto ec = call(fmt::format("connect {:#x}", access), "connect")) return ec;
  out = std::make_unique<FakeManager>(*this);
  return {};
}

void FakeServiceControl::add(const std::string& name, platform::ServiceState state, std::uint32_t win32_exit_code) {
  std::lock_guard lock(mutex_);
  FakeService s;
  s.spec.name = name;
  s.status = {state, win32_exit_code, 0};
  // Replaces any record of the same name; set_status, through operator[], instead creates an empty
  // record for an unknown name.
  services_[lower(name)] = s;
}

std::optional<FakeService> FakeServiceControl::get(const std::string& name) const {
  std::lock_guard lock(const_cast<std::mutex&>(mutex_));
  auto it = services_.find(lower(name));
  if (it == services_.end()) return std::nullopt;
  return it->second;
}

void FakeServiceControl::set_status(const std::string& name, platform::ServiceStatus status) {
  std::lock_guard lock(mutex_);
  services_[lower(name)].status = status;
}

void FakeServiceControl::fail(const std::string& call, int code) {
  std::lock_guard lock(mutex_);
  failures_[call] = code;
}

std::vector<std::string> FakeServiceControl::journal() const {
  std::lock_guard lock(const_cast<std::mutex&>(mutex_));
  return journal_;
}

void FakeServiceControl::clear_journal() {
  std::lock_guard lock(mutex_);
  journal_.clear();
}

int FakeServiceControl::open_handles() const {
  std::lock_guard lock(const_cast<std::mutex&>(mutex_));
  return open_;
}

std::error_code FakeServiceHost::register_control_handler(std::string_view name, platform::ControlHandler handler) {
  std::lock_guard lock(mutex_);
  registered_name = std::string(name);
  if (register_error) return sys(*register_error);
  // The name is kept even when registration fails, but the handler is only stored on success.
  handler_ = std::move(handler);
  return {};
}

std::error_code FakeServiceHost::report_status(const platform::StatusReport& report) {
  std::lock_guard lock(mutex_);
  reports_.push_back(report);
  changed_.notify_all();
  // The failing report is still recorded and waiters woken before code 6 is returned.
  if (failing_report && *failing_report == reports_.size()) return sys(6);
  return {};
}

std::vector<platform::StatusReport> FakeServiceHost::reports() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

std::uint32_t FakeServiceHost::control(std::uint32_t code) {
  platform::ControlHandler h;
  {
    std::lock_guard lock(mutex_);
    // The handler is copied out and called without the lock, so it may itself call report_status.
    h = handler_;
  }
  return h ? h(code) : 0xFFFFFFFF;
}

bool FakeServiceHost::wait_for_reports(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return reports_.size() >= count; });
}

std::string report_text(const platform::StatusReport& r) {
  return fmt::format("{} accepts={} exit={} hint={}ms", platform::service_state_name(r.state), r.controls_accepted,
                     r.win32_exit_code, r.wait_hint.count());
}

}  // namespace kestrum::test
