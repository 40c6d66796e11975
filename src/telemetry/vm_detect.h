// Whether the machine is a virtual machine, read from the identity texts of
// the computer system, the firmware and the product.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/timings.h"
#include "platform/wmi.h"

namespace kestrum {

struct VirtualMachineInfo {
  bool is_virtual_machine = false;
  std::optional<std::string> hypervisor_type;
  std::optional<std::string> vm_uuid;
  bool operator==(const VirtualMachineInfo&) const = default;
};

// `identity`: model, manufacturer, firmware maker and version, product vendor
// and name joined by "|"; `uuid`: the product UUID as read.
VirtualMachineInfo classify_virtual_machine(std::string_view identity, std::optional<std::string_view> uuid);

// The identity line of rows of Win32_ComputerSystem, Win32_BIOS and
// Win32_ComputerSystemProduct (a missing row counts as empty texts).
std::string identity_line(const platform::wmi::Row* computer_system, const platform::wmi::Row* bios,
                          const platform::wmi::Row* product);

// Queries the three classes; a class that cannot be read counts as empty.
boost::asio::awaitable<VirtualMachineInfo> detect_virtual_machine(const Timings& timings = default_timings());

}  // namespace kestrum
