/*
 * Turns the next frame of an OutboundQueue back into an AgentMessage for tests. The frame's JSON
 * "type" is mapped to a variant index through a table built by serializing a default of every
 * alternative. That alternative is default-constructed, and only network state, log upload and six
 * further kinds get their payload read back. A frame that failed to write, has an unknown type or
 * does not read back records a gtest failure but still returns a message, so std::nullopt means
 * only an empty queue.
 */
#include "outbound_messages.h"

#include <map>
#include <string>
#include <utility>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "protocol/internal/wire_decls.h"
#include "protocol/record.h"
#include "protocol/timestamp.h"

namespace kestrum::test {

namespace {

using protocol::AgentMessage;
using Variant = decltype(AgentMessage::value);

// The "type" of each kind of message, from what the writer writes for it.
template <std::size_t... I>
std::map<std::string, std::size_t> tags_of(std::index_sequence<I...>) {
  std::map<std::string, std::size_t> tags;
  (
      [&tags] {
        AgentMessage m;
        m.value.template emplace<I>();
        // If two alternatives wrote the same type, the higher index would take the entry.
        tags[nlohmann::json::parse(*protocol::serialize_agent_message(m))["type"].get<std::string>()] = I;
      }(),
      ...);
  return tags;
}

template <std::size_t I>
void make(std::size_t index, AgentMessage& out) {
  // make_default's fold tries every index and only the matching one emplaces, so an index out of
  // range leaves out untouched.
  if (index == I) out.value.template emplace<I>();
}

template <std::size_t... I>
void make_default(std::size_t index, AgentMessage& out, std::index_sequence<I...>) {
  (make<I>(index, out), ...);
}

protocol::Timestamp timestamp_of(const nlohmann::json& j) {
  const std::optional<protocol::Timestamp> t = protocol::parse_rfc3339(j.get<std::string>());
  // A string that does not parse as RFC 3339 becomes a default Timestamp instead of failing.
  return t.value_or(protocol::Timestamp());
}

// Timestamps are only ever written: the records that hold one are read by
// hand.
void read_network_state(const nlohmann::json& j, protocol::NetworkStatePayload& out) {
  out.timestamp = timestamp_of(j["timestamp"]);
  out.state_hash = j["state_hash"].get<std::string>();
  for (const nlohmann::json& i : j["interfaces"]) {
    protocol::NetworkInterfaceInfo info;
    info.name = i["name"].get<std::string>();
    // mac_address may be absent or null; either way it stays unset.
    if (i.contains("mac_address") && i["mac_address"].is_string()) info.mac_address = i["mac_address"].get<std::string>();
    info.ipv4_addresses = i["ipv4_addresses"].get<std::vector<std::string>>();
    info.ipv6_addresses = i["ipv6_addresses"].get<std::vector<std::string>>();
    info.ipv4_subnets = i["ipv4_subnets"].get<std::vector<std::string>>();
    out.interfaces.push_back(std::move(info));
  }
}

void read_log_upload(const nlohmann::json& j, protocol::LogUploadPayload& out) {
  out.from_timestamp = timestamp_of(j["from_timestamp"]);
  out.to_timestamp = timestamp_of(j["to_timestamp"]);
  for (const nlohmann::json& l : j["lines"])
    out.lines.push_back(protocol::LogLine{timestamp_of(l["log_ts"]), l["level"].get<std::string>(),
                                          l["message"].get<std::string>(), l["raw_line"].get<std::string>()});
}

// The kinds whose contents the tests look at are read back whole; the
// others only by their kind.
template <class Alt>
bool read_into(const std::string& payload, AgentMessage& out) {
  // Returns true for any other alternative so the chain in pop_message moves on to the next kind.
  if (!std::holds_alternative<Alt>(out.value)) return true;
  Alt& alt = std::get<Alt>(out.value);
  // Alternatives with a payload member read only that member from the payload JSON; the others
  // read the whole alternative from it.
  if constexpr (requires { alt.payload; }) {
    auto read = protocol::read_json<decltype(alt.payload)>(payload);
    if (!read.ok()) return false;
    alt.payload = std::move(read).value();
  } else {
    auto read = protocol::read_json<Alt>(payload);
    if (!read.ok()) return false;
    alt = std::move(read).value();
  }
  return true;
}

}  // namespace

std::optional<AgentMessage> pop_message(transport::OutboundQueue& queue) {
  // Built once, on the first call.
  static const std::map<std::string, std::size_t> tags = tags_of(std::make_index_sequence<std::variant_size_v<Variant>>());
  std::optional<transport::OutboundFrame> frame = queue.try_pop();
  if (!frame) return std::nullopt;
  if (!frame->text.ok()) {
    ADD_FAILURE() << "a frame that could not be written: " << frame->text.error().message();
    return AgentMessage{};
  }
  const nlohmann::json json = nlohmann::json::parse(frame->text->joined());
  const auto tag = tags.find(json["type"].get<std::string>());
  if (tag == tags.end()) {
    ADD_FAILURE() << "a frame of no known type: " << frame->text->joined();
    return AgentMessage{};
  }
  AgentMessage message;
  make_default(tag->second, message, std::make_index_sequence<std::variant_size_v<Variant>>());
  // A frame without a payload is read as the JSON literal null.
  const std::string payload = json.contains("payload") ? json["payload"].dump() : "null";
  if (auto* m = std::get_if<AgentMessage::NetworkState>(&message.value)) read_network_state(json["payload"], m->payload);
  if (auto* m = std::get_if<AgentMessage::LogUpload>(&message.value)) read_log_upload(json["payload"], m->payload);
  // Only the kind the message holds does any reading; the rest return true.
  const bool read = read_into<AgentMessage::UpdateResult>(payload, message) &&
                    read_into<AgentMessage::CommandCancelled>(payload, message) &&
                    read_into<AgentMessage::TunnelError>(payload, message) &&
                    read_into<AgentMessage::RequestChecks>(payload, message) &&
                    read_into<AgentMessage::DiscoveryResult>(payload, message) &&
                    read_into<AgentMessage::DiscoveryComplete>(payload, message);
  if (!read) ADD_FAILURE() << "a frame that does not read back: " << frame->text->joined();
  return message;
}

}  // namespace kestrum::test
