/*
 * Lists the machine's network adapters three ways: every unicast address with its adapter's id and
 * display name, the hardware address of interfaces that look connected, and each preferred IPv4
 * address with the mask of the adapter prefix that contains it. The two address listings share
 * get_adapters, which owns the buffer the system fills and grows it until the call fits.
 * address_of turns the system's socket addresses into IpAddress, and v4_number with mask_of
 * compare IPv4 addresses under a prefix. Every adapter, address and prefix pointer walked points
 * into that buffer, so it stays alive for the whole loop.
 */
#include "platform/net_interfaces.h"

#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>

#include <cstring>
#include <map>
#include <memory>

#include "platform/win/wide.h"

namespace kestrum::platform {

namespace {

// Starting size in bytes; a bigger table is reached through the overflow retry below.
constexpr ULONG kFirstBufferSize = 15000;

struct AdapterBuffer {
  std::unique_ptr<unsigned char[]> bytes;
  IP_ADAPTER_ADDRESSES* first() const { return reinterpret_cast<IP_ADAPTER_ADDRESSES*>(bytes.get()); }
};

// GetAdaptersAddresses with the buffer grown to the size the call asks for.
// `doubling` grows it to twice the reported size, as the netmask listing does.
std::optional<AdapterBuffer> get_adapters(ULONG flags, bool doubling) {
  ULONG size = kFirstBufferSize;
  // At most eight tries, since the table can change between calls; after eight overflows the
  // listing is nullopt. With doubling, a report of 20000 bytes makes the next buffer 40000;
  // without it, 20000.
  for (int attempt = 0; attempt < 8; ++attempt) {
    AdapterBuffer buffer{std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[size])};
    if (!buffer.bytes) return std::nullopt;
    // On ERROR_BUFFER_OVERFLOW the call writes the size it needs into `needed`.
    ULONG needed = size;
    const ULONG rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, buffer.first(), &needed);
    if (rc == NO_ERROR) return buffer;
    if (rc == ERROR_NO_DATA) {
      // No adapters at all: an empty listing, not a failure.
      return AdapterBuffer{nullptr};
    }
    if (rc != ERROR_BUFFER_OVERFLOW) return std::nullopt;
    size = doubling ? needed * 2 : needed;
  }
  return std::nullopt;
}

// Copies the address bytes in network order; a null pointer or a family other than IPv4 or IPv6
// gives nullopt.
std::optional<IpAddress> address_of(const SOCKET_ADDRESS& socket_address) {
  const sockaddr* sa = socket_address.lpSockaddr;
  if (sa == nullptr) return std::nullopt;
  IpAddress ip;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
    return ip;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

std::uint32_t v4_number(const IpAddress& ip) {
  return (std::uint32_t{ip.bytes[0]} << 24) | (std::uint32_t{ip.bytes[1]} << 16) |
         (std::uint32_t{ip.bytes[2]} << 8) | std::uint32_t{ip.bytes[3]};
}

// Prefix 0 and prefixes of 32 or more are handled apart, since shifting a 32-bit value by 32 is
// undefined; prefix 24 gives ~0xFF, that is 0xFFFFFF00.
std::uint32_t mask_of(unsigned prefix_length) {
  return prefix_length == 0 ? 0 : prefix_length >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix_length)) - 1);
}

}  // namespace

std::optional<std::vector<AdapterAddress>> list_adapter_addresses() {
  std::optional<AdapterBuffer> buffer = get_adapters(0, false);
  if (!buffer) return std::nullopt;
  std::vector<AdapterAddress> out;
  // The buffer returned for ERROR_NO_DATA has a null first adapter, so the loop yields an empty
  // list.
  for (const IP_ADAPTER_ADDRESSES* a = buffer->first(); a != nullptr; a = a->Next) {
    // Missing names become empty strings; the adapter's addresses are still listed.
    const std::string name = a->FriendlyName ? win::from_wide(a->FriendlyName) : std::string();
    const std::string id = a->AdapterName ? a->AdapterName : "";
    // Addresses address_of rejects are dropped one at a time; the adapter's other addresses still
    // count.
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next)
      if (std::optional<IpAddress> ip = address_of(u->Address)) out.push_back({id, name, *ip});
  }
  return out;
}

std::vector<InterfaceHardware> list_interface_hardware() {
  MIB_IF_TABLE2* table = nullptr;
  if (GetIfTable2(&table) != NO_ERROR || table == nullptr) return {};
  // Keeps an interface's details with bytes 4 to 15 of its GUID until every row has been counted.
  struct Candidate {
    InterfaceHardware hw;
    std::array<unsigned char, 12> guid_tail;
  };
  std::vector<Candidate> candidates;
  std::map<std::array<unsigned char, 12>, int> tails;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IF_ROW2& row = table->Table[i];
    // Rows without a hardware address, disconnected ones and ones with no link speed in either
    // direction are skipped.
    if (row.PhysicalAddressLength == 0) continue;
    if (row.MediaConnectState == MediaConnectStateDisconnected) continue;
    if (row.TransmitLinkSpeed == 0 && row.ReceiveLinkSpeed == 0) continue;
    Candidate c;
    c.hw.name = win::from_wide(row.Alias);
    // At most six bytes are copied, even when the system reports a longer address.
    std::memcpy(c.hw.mac.data(), row.PhysicalAddress, std::min<ULONG>(6, row.PhysicalAddressLength));
    // The GUID's first four bytes are skipped; its last twelve are counted across all candidates.
    std::memcpy(c.guid_tail.data(), reinterpret_cast<const unsigned char*>(&row.InterfaceGuid) + 4, 12);
    ++tails[c.guid_tail];
    candidates.push_back(std::move(c));
  }
  FreeMibTable(table);
  std::vector<InterfaceHardware> out;
  // A candidate is kept only when no other candidate shares its GUID tail; two with the same tail
  // are both dropped.
  for (Candidate& c : candidates)
    if (tails[c.guid_tail] == 1) out.push_back(std::move(c.hw));
  return out;
}

std::optional<std::vector<AdapterNetmask>> list_ipv4_netmasks() {
  // Anycast, multicast, DNS servers and friendly names are left out, and prefixes are asked for
  // because the masks come from them.
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER |
                           GAA_FLAG_INCLUDE_PREFIX | GAA_FLAG_SKIP_FRIENDLY_NAME;
  std::optional<AdapterBuffer> buffer = get_adapters(kFlags, true);
  if (!buffer) return std::nullopt;
  std::vector<AdapterNetmask> out;
  for (const IP_ADAPTER_ADDRESSES* a = buffer->first(); a != nullptr; a = a->Next) {
    const std::string id = a->AdapterName ? a->AdapterName : "";
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      // Only addresses in the preferred duplicate-detection state count; any other state is
      // skipped.
      if (u->DadState != IpDadStatePreferred) continue;
      std::optional<IpAddress> ip = address_of(u->Address);
      if (!ip || ip->v6) continue;
      std::uint32_t mask = 0;
      for (const IP_ADAPTER_PREFIX* p = a->FirstPrefix; p != nullptr; p = p->Next) {
        std::optional<IpAddress> prefix = address_of(p->Address);
        if (!prefix || prefix->v6) continue;
        const std::uint32_t m = mask_of(p->PrefixLength);
        if ((v4_number(*prefix) & m) == (v4_number(*ip) & m)) {
          mask = m;
          break;
        }
      }
      // The mask is split back into four bytes, highest first.
      out.push_back({id, *ip,
                     IpAddress::v4_of(static_cast<std::uint8_t>(mask >> 24), static_cast<std::uint8_t>(mask >> 16),
                                      static_cast<std::uint8_t>(mask >> 8), static_cast<std::uint8_t>(mask))});
    }
  }
  return out;
}

}  // namespace kestrum::platform
