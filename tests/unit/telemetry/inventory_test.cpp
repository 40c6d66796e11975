// The inventory's rules for each source, and the virtual-machine probe.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>

#include "core/runtime.h"
#include "platform/registry.h"
#include "telemetry/inventory.h"
#include "telemetry/vm_detect.h"
#include "temp_dir.h"

namespace kestrum::test {
namespace {

namespace wmi = platform::wmi;

// These helpers build WMI rows and values for the mapping functions.
wmi::Row row(std::vector<std::pair<std::string, wmi::Value>> values) { return wmi::Row{std::move(values)}; }
wmi::Value text(std::string s) { return wmi::Value{std::move(s)}; }
wmi::Value u64(std::uint64_t n) { return wmi::Value{n}; }

// Size in bytes is divided by 2^30 with no rounding; a missing size, or one given as a double,
// yields 0.
TEST(Inventory, DisksTakeTheirSizeInGibibytesWithoutRounding) {
  constexpr std::uint64_t kGiB = 1ull << 30;
  const auto total_of = [](wmi::Value size) {
    return map_disk_info(row({{"DeviceID", text("C:")}, {"Size", std::move(size)}}))->total_gb;
  };
  EXPECT_EQ(total_of(u64(500 * kGiB)), 500.0);
  EXPECT_LT(total_of(u64(500 * kGiB - 1)), 500.0);
  // 500 GiB minus one byte maps to just under 500, about 499.999999999, which is still above
  // 499.99.
  EXPECT_GT(total_of(u64(500 * kGiB - 1)), 499.99);
  EXPECT_EQ(total_of(wmi::Value{}), 0.0);
  EXPECT_EQ(total_of(wmi::Value{2.5e12}), 0.0);

  const std::optional<protocol::DiskInfo> disk =
      map_disk_info(row({{"DeviceID", text(" D: ")}, {"VolumeName", text(" Data ")}, {"FileSystem", text("NTFS")}}));
  ASSERT_TRUE(disk);
  // Device, volume and file-system texts are kept untrimmed.
  EXPECT_EQ(disk->name, " D: ");  // as WMI gives it
  EXPECT_EQ(disk->mount, " Data ");
  EXPECT_EQ(disk->fs_type, "NTFS");
  // A disk with no DeviceID value is dropped.
  EXPECT_FALSE(map_disk_info(row({{"DeviceID", wmi::Value{}}})));
}

TEST(Inventory, ServicesAreSortedByNameWithWindowsStateNames) {
  // Each entry is name, display name, state code and start-type code; codes outside the Windows
  // tables become "Unknown".
  const std::vector<protocol::ServiceInfo> services = services_of({
      {"wuauserv", "Windows Update", 1, 3},
      {"Dhcp", "DHCP Client", 4, 2},
      {"BITS", "Background", 2, 4},
      {"odd", "", 9, 0xFFFFFFFF},
      {"Apple", "", 7, 0},
      {"cdrom", "", 3, 1},
  });
  std::vector<std::string> lines;
  for (const auto& s : services) lines.push_back(s.name + " " + s.status + " " + s.start_type);
  // Names sort without regard to case (Apple, BITS, cdrom, Dhcp), and display names play no part.
  EXPECT_EQ(lines, (std::vector<std::string>{"Apple Paused Boot", "BITS StartPending Disabled", "cdrom StopPending System",
                                             "Dhcp Running Automatic", "odd Unknown Unknown",
                                             "wuauserv Stopped Manual"}));
}

TEST(Inventory, SoftwareIsSortedTrimmedAndOnePerName) {
  // Names are trimmed of ASCII and Unicode spaces (an em space and a no-break space here), blank
  // names are dropped, and the first of the names that differ only in case is kept.
  const std::vector<protocol::InstalledSoftware> software = installed_software_of({
      {"  Zeta Tool ", std::string(" 1.0 "), std::nullopt},
      {"alpha", std::string("2"), std::string("First")},
      {"ALPHA", std::string("3"), std::string("Second")},
      {"   ", std::string("9"), std::string("Blank")},
      {"\xE2\x80\x83" "Beta\xC2\xA0", std::nullopt, std::string("B")},
  });
  ASSERT_EQ(software.size(), 3u);
  // "alpha" with "First" wins over "ALPHA" because it comes first, not because of its version.
  EXPECT_EQ(software[0].name, "alpha");
  EXPECT_EQ(software[0].publisher, "First");
  EXPECT_EQ(software[1].name, "Beta");
  // A missing version or publisher becomes an empty text.
  EXPECT_EQ(software[1].version, "");
  EXPECT_EQ(software[2].name, "Zeta Tool");
  EXPECT_EQ(software[2].version, "1.0");
  EXPECT_EQ(software[2].publisher, "");
}

TEST(Inventory, SoftwareValuesAreReadAsPowerShellReadsThem) {
  namespace reg = platform::registry;
  TempDir root;
  // The registry is backed by the temporary folder, so keys written here are what
  // read_uninstall_entries reads.
  const reg::Registry registry(root.path());
  setenv("KESTRUM_INVENTORY_ROOT", "C:\\Windows", 1);
  unsetenv("KESTRUM_INVENTORY_UNSET");
  // typed gives string data a chosen registry type, such as an expandable string.
  auto typed = [](std::uint32_t type, std::string_view text) { return reg::RawValue{type, reg::string_value(text).data}; };
  // The multi-string value holds two strings followed by the list's two extra NULs.
  const reg::RawValue multi{reg::kRegMultiSz,
                            reg::string_value("multi").data + reg::string_value("x").data + std::string(2, '\0')};
  // program creates one subkey under HKLM's Uninstall key and writes the given values into it.
  auto program = [&](std::string_view key, std::vector<std::pair<std::string_view, reg::RawValue>> values) {
    reg::Key k;
    reg::Disposition d;
    ASSERT_FALSE(registry.create_key(reg::Hive::LocalMachine,
                                     std::string("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") +
                                         std::string(key),
                                     reg::kKeyAllAccess, std::nullopt, k, d));
    for (const auto& [name, value] : values) ASSERT_FALSE(k.set_value(name, value));
  };
  program("plain", {{"DisplayName", reg::string_value("Plain")},
                    {"Publisher", typed(reg::kRegExpandSz, "%KESTRUM_INVENTORY_ROOT%\\pub")},
                    {"DisplayVersion", typed(reg::kRegExpandSz, "%KESTRUM_INVENTORY_UNSET%-100%-%KESTRUM_INVENTORY_ROOT%")}});
  program("expanded-name", {{"DisplayName", typed(reg::kRegExpandSz, "%KESTRUM_INVENTORY_ROOT% Tool")},
                            {"Publisher", multi},
                            {"DisplayVersion", reg::dword_value(3)}});
  // A list or a number is no name: the program is left out.
  program("multi", {{"DisplayName", multi}, {"Publisher", reg::string_value("P")}});
  program("number", {{"DisplayName", reg::dword_value(7)}});

  std::vector<UninstallEntry> entries = read_uninstall_entries(registry);
  // Entries are sorted by name because the order of registry keys is not fixed.
  std::sort(entries.begin(), entries.end(),
            [](const UninstallEntry& a, const UninstallEntry& b) { return a.display_name < b.display_name; });
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].display_name, "C:\\Windows Tool");
  EXPECT_EQ(entries[0].publisher, std::nullopt);
  EXPECT_EQ(entries[0].display_version, std::nullopt);
  EXPECT_EQ(entries[1].display_name, "Plain");
  EXPECT_EQ(entries[1].publisher, "C:\\Windows\\pub");
  EXPECT_EQ(entries[1].display_version, "%KESTRUM_INVENTORY_UNSET%-100%-C:\\Windows");
}

TEST(Inventory, OperatingSystemFacts) {
  struct Case {
    std::optional<std::string> product;
    std::optional<std::uint32_t> major;
    std::optional<std::string> build;
    std::optional<std::string> name;
    std::string version;
  };
  // With major version 10, a numeric build of 22000 or more reports version 11, and "Windows 10"
  // in the name becomes "Windows 11" only when a space follows it.
  const Case cases[] = {
      {"Windows 10 Pro", 10, "22000", "Windows 11 Pro", "11 (22000)"},
      {"Windows 10 Pro", 10, "21999", "Windows 10 Pro", "10 (21999)"},
      {"Windows 10 Enterprise", 10, "22631", "Windows 11 Enterprise", "11 (22631)"},
      {"Windows 10", 10, "22000", "Windows 10", "11 (22000)"},  // no space after "10"
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "0 ()"},
      {"Windows Server 2019", 10, "17763x", "Windows Server 2019", "10 (17763x)"},
  };
  for (const Case& c : cases) {
    protocol::InventoryReportPayload inventory;
    fill_os_facts(inventory, c.product, c.major, c.build);
    EXPECT_EQ(inventory.os_name, c.name);
    EXPECT_EQ(inventory.os_version, c.version);
    EXPECT_EQ(inventory.os_build, c.build);
  }
}

TEST(Inventory, InterfacesTakeTheirFirstIpv4AndALowerCaseMac) {
  platform::AdapterAddress v6{"{a}", "Ethernet", {}};
  v6.address.v6 = true;
  const std::vector<protocol::InventoryNetworkInterface> interfaces = network_interfaces_of(
      {{"Ethernet", {0x0a, 0xBC, 0, 1, 2, 0xff}}, {"Wi-Fi", {0, 0, 0, 0, 0, 0}}},
      {v6, {"{a}", "Ethernet", platform::IpAddress::v4_of(10, 0, 0, 5)},
       {"{a}", "Ethernet", platform::IpAddress::v4_of(10, 0, 0, 6)}});
  ASSERT_EQ(interfaces.size(), 2u);
  EXPECT_EQ(interfaces[0].ip, "10.0.0.5");
  // The MAC is six lower-case two-digit hex bytes joined by colons.
  EXPECT_EQ(interfaces[0].mac, "0a:bc:00:01:02:ff");
  EXPECT_EQ(interfaces[1].ip, "");
  EXPECT_EQ(interfaces[1].mac, "00:00:00:00:00:00");
  // An adapter with no addresses gets an empty IP and no speed.
  EXPECT_FALSE(interfaces[1].speed_mbps);
}

TEST(VirtualMachine, MarkersAndHypervisorTypes) {
  struct Case {
    std::string_view identity;
    std::optional<std::string_view> uuid;
    bool vm;
    std::optional<std::string> type;
    std::optional<std::string> vm_uuid;
  };
  // Markers are matched in a fixed order on the lower-cased identity, so "vmware and xen" gives
  // VMware; the UUID is trimmed and lower-cased, and "None", "NONE" or empty give no UUID.
  const Case cases[] = {
      {"Precision 5570|Dell Inc.|Dell Inc.|DELL   - 1072009|Dell Inc.|Precision 5570", "4C4C4544-0001", false,
       std::nullopt, std::nullopt},
      {"VMware7,1|VMware, Inc.|VMware, Inc.|INTEL  - 6040000|VMware, Inc.|VMware7,1", "564D1234-ABCD", true, "VMware",
       "564d1234-abcd"},
      {"Virtual Machine|Microsoft Corporation|American Megatrends|VRTUAL - 1|Microsoft Corporation|Virtual Machine",
       " 0C2A-UUID ", true, "Hyper-V", "0c2a-uuid"},
      {"Surface|Microsoft Corporation|||Microsoft Corporation|Surface", "x", true, "Unknown", "x"},
      {"vmware and xen||||||", std::nullopt, true, "VMware", std::nullopt},
      {"Standard PC (Q35 + ICH9, 2009)|QEMU||||", "None", true, "KVM", std::nullopt},
      {"KVM|Red Hat||||", "", true, "KVM", std::nullopt},
      {"Bochs|Bochs||||", "NONE", true, "KVM", std::nullopt},
      {"VirtualBox|innotek GmbH||VBOX   - 1||", "abc", true, "VirtualBox", "abc"},
      {"VirtualBox|Oracle||||", "abc", true, "Unknown", "abc"},  // "virtualbox" holds no "vbox"
      {"HVM domU|Xen||||", "u", true, "Xen", "u"},
      // Upper case is lowered the same on every machine (a Turkish locale
      // would make "VIRTUAL" into "vırtual").
      {"VIRTUAL MACHINE|MICROSOFT||||", std::nullopt, true, "Hyper-V", std::nullopt},
      {"", std::nullopt, false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identity);
    const VirtualMachineInfo info = classify_virtual_machine(c.identity, c.uuid);
    EXPECT_EQ(info.is_virtual_machine, c.vm);
    EXPECT_EQ(info.hypervisor_type, c.type);
    EXPECT_EQ(info.vm_uuid, c.vm_uuid);
  }
}

// The six texts are Model and Manufacturer from the computer-system row, two BIOS texts, then
// Vendor and Name from the product row; a null row or a missing value adds empty fields.
TEST(VirtualMachine, IdentityLineJoinsTheSixTexts) {
  const wmi::Row cs = row({{"Model", text("Wine")}, {"Manufacturer", text("The Wine Project")}});
  const wmi::Row product = row({{"Vendor", text("V")}, {"Name", wmi::Value{}}});
  EXPECT_EQ(identity_line(&cs, nullptr, &product), "Wine|The Wine Project|||V|");
}

// The whole collection on WMI answers supplied by the test.
TEST(Inventory, CollectionFromWmiAnswers) {
  // The stub answers by class name, and Win32_ComputerSystemProduct is tested first because
  // Win32_ComputerSystem is part of that name.
  wmi::set_query_handler_for_tests([](std::string_view, std::string_view wql) -> Result<std::vector<wmi::Row>> {
    if (wql.find("Win32_ComputerSystemProduct") != std::string_view::npos)
      return std::vector<wmi::Row>{row({{"Vendor", text("QEMU")}, {"Name", text("Standard PC")}, {"UUID", text("AB-CD")}})};
    if (wql.find("Win32_ComputerSystem") != std::string_view::npos)
      return std::vector<wmi::Row>{row({{"Manufacturer", text("  QEMU ")}, {"Model", text("")}})};
    // A failing BIOS query leaves the serial number absent instead of failing the whole
    // collection.
    if (wql.find("Win32_BIOS") != std::string_view::npos) return Error("Invalid class");
    if (wql.find("Win32_Processor") != std::string_view::npos)
      return std::vector<wmi::Row>{row({{"Name", text("CPU")},
                                        {"NumberOfCores", u64(4)},
                                        {"NumberOfLogicalProcessors", wmi::Value{8.0}},
                                        {"MaxClockSpeed", u64((1ull << 32) + 2400)}}),
                                   row({{"Name", text("second")}})};
    if (wql.find("Win32_LogicalDisk") != std::string_view::npos)
      return std::vector<wmi::Row>{row({{"DeviceID", text("C:")}, {"Size", u64(1ull << 30)}}),
                                   row({{"VolumeName", text("no id")}})};
    return std::vector<wmi::Row>{};
  });
  Runtime runtime(2);
  const protocol::InventoryReportPayload inventory = runtime.block_on(collect_hardware_inventory());
  // Clearing the handler keeps later tests from receiving these answers.
  wmi::set_query_handler_for_tests({});
  // The manufacturer is trimmed, and the empty model becomes absent.
  EXPECT_EQ(inventory.manufacturer, "QEMU");
  EXPECT_FALSE(inventory.model);  // empty once trimmed
  EXPECT_FALSE(inventory.serial_number);
  EXPECT_EQ(inventory.cpu_model, "CPU");
  EXPECT_EQ(inventory.cpu_cores, 4u);
  // Only the first processor row is used, and a thread count given as a double is not taken.
  EXPECT_FALSE(inventory.cpu_threads);  // a fractional count is no count
  EXPECT_EQ(inventory.cpu_speed_mhz, 2400u);
  ASSERT_EQ(inventory.disks.size(), 1u);
  EXPECT_EQ(inventory.disks[0].total_gb, 1.0);
  EXPECT_TRUE(inventory.is_virtual_machine);
  // QEMU as product vendor makes the machine KVM, and its UUID is lower-cased.
  EXPECT_EQ(inventory.hypervisor_type, "KVM");
  EXPECT_EQ(inventory.vm_uuid, "ab-cd");
  EXPECT_EQ(inventory.agent_version, KESTRUM_VERSION);
  EXPECT_FALSE(inventory.is_hypervisor);
}

}  // namespace
}  // namespace kestrum::test
