/*
 * Reads the kernel's IPv4 neighbour table from /proc/net/arp and looks up reverse DNS names for
 * addresses. ipv4_neighbours parses each row after the heading. It keeps only complete entries
 * whose IP and hardware address both parse, and parse_mac turns the colon-separated hex text into
 * bytes. reverse_name stands apart from the table: it builds a socket address and asks getnameinfo
 * for a registered name.
 */
#include "platform/neighbours.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/internal/socket_address.h"
#include "platform/utf8.h"

namespace kestrum::platform {

namespace {

// "aa:bb:cc:dd:ee:ff"
std::optional<std::vector<std::uint8_t>> parse_mac(const std::string& text) {
  std::vector<std::uint8_t> mac;
  std::size_t at = 0;
  // Each byte is two hex digits followed by a colon unless it is the last, so "aa:bb" gives {0xaa,
  // 0xbb}. An empty text gives an empty vector, which the caller rejects.
  while (at < text.size()) {
    if (at + 2 > text.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t k = 0; k < 2; ++k) {
      const char c = text[at + k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else return std::nullopt;
    }
    mac.push_back(static_cast<std::uint8_t>(v));
    at += 2;
    if (at < text.size() && text[at++] != ':') return std::nullopt;
  }
  return mac;
}

}  // namespace

Result<std::vector<Neighbour>> ipv4_neighbours() {
  std::ifstream in("/proc/net/arp");
  if (!in) return Error::from_system({errno, std::system_category()}).context("Failed to read /proc/net/arp");
  std::vector<Neighbour> out;
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string ip, hw_type, flags, mac;
    // Rows with fewer than four whitespace-separated fields are skipped; the four read are IP,
    // hardware type, flags and hardware address, in column order.
    if (!(fields >> ip >> hw_type >> flags >> mac)) continue;
    // ATF_COM (0x2): the entry is complete.
    if ((std::strtoul(flags.c_str(), nullptr, 16) & 0x2) == 0) continue;
    Neighbour n;
    // Only rows whose first column parses as dotted IPv4 are kept; the address bytes are written
    // straight into the neighbour's address.
    if (::inet_pton(AF_INET, ip.c_str(), n.address.bytes.data()) != 1) continue;
    auto parsed = parse_mac(mac);
    if (!parsed || parsed->empty()) continue;
    n.mac = std::move(*parsed);
    out.push_back(std::move(n));
  }
  return out;
}

std::optional<std::string> reverse_name(const IpAddress& address) {
  sockaddr_storage storage{};
  const auto length = static_cast<socklen_t>(internal::socket_address_of(address, storage));
  // NI_NAMEREQD makes getnameinfo fail instead of returning the numeric address, so an address
  // without a registered name gives nullopt.
  char host[1024];
  char service[32];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&storage), length, host, sizeof host, service, sizeof service,
                    NI_NAMEREQD | NI_NUMERICSERV) != 0)
    return std::nullopt;
  std::string name(host);
  if (!is_valid_utf8(name)) return std::nullopt;
  while (!name.empty() && name.back() == '.') name.pop_back();
  // Trailing dots of a fully qualified name are stripped, so "host.example." becomes
  // "host.example"; a name made only of dots ends up empty and is refused.
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace kestrum::platform
