/*
 * Decides whether the machine is virtual from its WMI identity texts. detect_virtual_machine reads
 * the first row of three classes, and identity_line joins six of their texts with bars.
 * classify_virtual_machine lower-cases that line, tests it against fixed markers and names a
 * hypervisor by a fixed order of checks. It keeps a cleaned product UUID only for a virtual
 * machine.
 */
#include "telemetry/vm_detect.h"

#include <array>

#include "platform/utf8.h"

namespace kestrum {

namespace wmi = platform::wmi;

namespace {

bool has(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

std::string_view text_of(const wmi::Row* row, std::string_view name) {
  if (row == nullptr) return {};
  const std::string* text = row->get(name).text();
  return text != nullptr ? std::string_view(*text) : std::string_view();
}

}  // namespace

VirtualMachineInfo classify_virtual_machine(std::string_view identity, std::optional<std::string_view> uuid) {
  // Lower-cased here rather than by the system, so that the machine's locale
  // cannot change a marker's letters.
  const std::string line = platform::ascii_lower(identity);
  constexpr std::array<std::string_view, 10> kMarkers = {"virtual", "vmware",  "kvm",                   "qemu", "bochs",
                                                         "hyper-v", "microsoft corporation", "vbox", "xen",   "red hat"};
  VirtualMachineInfo info;
  // Any one marker in any part of the line is enough.
  for (std::string_view marker : kMarkers) info.is_virtual_machine = info.is_virtual_machine || has(line, marker);
  if (!info.is_virtual_machine) return info;

  // The order settles overlaps: a line with both "vmware" and "virtual" is VMware. A line flagged
  // only by "microsoft corporation", with no "virtual", ends as "Unknown".
  if (has(line, "vmware"))
    info.hypervisor_type = "VMware";
  else if (has(line, "hyper-v") || (has(line, "microsoft") && has(line, "virtual")))
    info.hypervisor_type = "Hyper-V";
  else if (has(line, "kvm") || has(line, "qemu") || has(line, "bochs") || has(line, "red hat"))
    info.hypervisor_type = "KVM";
  else if (has(line, "vbox"))
    info.hypervisor_type = "VirtualBox";
  else if (has(line, "xen"))
    info.hypervisor_type = "Xen";
  else
    info.hypervisor_type = "Unknown";

  if (uuid) {
    // The UUID is trimmed and then lower-cased, so " NONE " is rejected just like an empty text.
    std::string id = platform::ascii_lower(platform::trim_unicode_space(*uuid));
    if (!id.empty() && id != "none") info.vm_uuid = std::move(id);
  }
  return info;
}

std::string identity_line(const wmi::Row* cs, const wmi::Row* bios, const wmi::Row* product) {
  std::string line;
  for (std::string_view part : {text_of(cs, "Model"), text_of(cs, "Manufacturer"), text_of(bios, "Manufacturer"),
                                text_of(bios, "Version"), text_of(product, "Vendor"), text_of(product, "Name")}) {
    line.append(part);
    line.push_back('|');
  }
  // The loop always appends six bars, so there is always one to drop; three missing rows give
  // "|||||".
  line.pop_back();
  return line;
}

boost::asio::awaitable<VirtualMachineInfo> detect_virtual_machine(const Timings& timings) {
  auto first = [&](std::string wql) -> boost::asio::awaitable<std::optional<wmi::Row>> {
    Result<std::vector<wmi::Row>> rows = co_await wmi::query("root\\cimv2", std::move(wql), timings.inventory_query_timeout);
    // A failed query and an empty answer both count as a missing row.
    if (!rows || rows->empty()) co_return std::nullopt;
    co_return std::move(rows->front());
  };
  const std::optional<wmi::Row> cs = co_await first("SELECT Model,Manufacturer FROM Win32_ComputerSystem");
  const std::optional<wmi::Row> bios = co_await first("SELECT Manufacturer,Version FROM Win32_BIOS");
  const std::optional<wmi::Row> product = co_await first("SELECT Vendor,Name,UUID FROM Win32_ComputerSystemProduct");
  const std::string line = identity_line(cs ? &*cs : nullptr, bios ? &*bios : nullptr, product ? &*product : nullptr);
  std::optional<std::string_view> uuid;
  // uuid views text inside product, which stays alive through the classify call.
  if (product && product->get("UUID").text()) uuid = *product->get("UUID").text();
  co_return classify_virtual_machine(line, uuid);
}

}  // namespace kestrum
