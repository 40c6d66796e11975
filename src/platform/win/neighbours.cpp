/*
 * Reads the system's IPv4 neighbour table into Neighbour records and resolves an address back to a
 * host name through the system resolver. The two functions share nothing; ipv4_neighbours owns the
 * table the system allocates and frees it before returning.
 */
#include "platform/neighbours.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>

#include <cstring>

#include "platform/internal/socket_address.h"
#include "platform/win/wide.h"

namespace kestrum::platform {

Result<std::vector<Neighbour>> ipv4_neighbours() {
  MIB_IPNET_TABLE2* table = nullptr;
  const DWORD rc = GetIpNetTable2(AF_INET, &table);
  if (rc != NO_ERROR) return Error::from_system({static_cast<int>(rc), std::system_category()});
  std::vector<Neighbour> out;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPNET_ROW2& row = table->Table[i];
    // Rows outside IPv4 or without a hardware address have no MAC to report.
    if (row.Address.si_family != AF_INET || row.PhysicalAddressLength == 0) continue;
    // Entries whose resolution failed or is still pending are left out, so each reported MAC is
    // one the table currently holds.
    if (row.State == NlnsUnreachable || row.State == NlnsIncomplete) continue;
    Neighbour n;
    std::memcpy(n.address.bytes.data(), &row.Address.Ipv4.sin_addr, 4);
    n.mac.assign(row.PhysicalAddress, row.PhysicalAddress + row.PhysicalAddressLength);
    out.push_back(std::move(n));
  }
  FreeMibTable(table);
  return out;
}

std::optional<std::string> reverse_name(const IpAddress& address) {
  sockaddr_storage storage{};
  const int length = internal::socket_address_of(address, storage);
  wchar_t host[1024];
  wchar_t service[32];
  // NI_NAMEREQD makes the lookup fail, rather than return the address as digits, when no name is
  // found.
  if (GetNameInfoW(reinterpret_cast<const sockaddr*>(&storage), length, host, 1024, service, 32,
                   NI_NAMEREQD | NI_NUMERICSERV) != 0)
    return std::nullopt;
  std::optional<std::string> name = win::from_wide_strict(host);
  if (!name) return std::nullopt;
  while (!name->empty() && name->back() == '.') name->pop_back();
  // Trailing dots of a fully qualified name are stripped above, so "host.lan." becomes "host.lan";
  // a name made only of dots ends up empty and counts as no name.
  if (name->empty()) return std::nullopt;
  return name;
}

}  // namespace kestrum::platform
