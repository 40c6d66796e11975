// IP address text, read strictly and written canonically the same way on
// every machine: the operating systems' own parsers differ on leading zeros,
// octal and zone indexes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace kestrum::discovery {

// Four decimal octets 0-255 separated by dots, no leading zeros, nothing
// else.
std::optional<boost::asio::ip::address_v4> parse_ipv4(std::string_view text);
// The text forms of RFC 4291: up to eight hexadecimal groups of 1-4 digits,
// at most one "::" standing for one or more zero groups, a dotted IPv4
// address allowed as the last 32 bits; no brackets, zone index or port.
std::optional<boost::asio::ip::address_v6> parse_ipv6(std::string_view text);
std::optional<boost::asio::ip::address> parse_ip(std::string_view text);

// Dotted decimal for IPv4; RFC 5952 for IPv6 (lower case, no leading zeros,
// the first longest run of two or more zero groups as "::", IPv4-mapped
// addresses with their IPv4 part dotted).
std::string address_text(const boost::asio::ip::address& address);

}  // namespace kestrum::discovery
