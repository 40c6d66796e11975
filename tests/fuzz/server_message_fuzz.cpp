// The server-message reader on arbitrary frames. Beyond not crashing, it
// holds the reader to what the protocol promises: the same frame reads the
// same way twice; a frame that reads, rewritten with its payload before its
// tag, reads to the same message; a JSON value written back by the writer
// reads as the same value.
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/config_update.h"
#include "protocol/json_reader.h"
#include "protocol/json_writer.h"
#include "protocol/server_message.h"
#include "fuzz_fail.h"

using namespace kestrum::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto first = deserialize_server_message(text);
  auto again = deserialize_server_message(text);
  const std::string a = first ? debug_text(*first) : first.error().message();
  const std::string b = again ? debug_text(*again) : again.error().message();
  if (a != b || first.ok() != again.ok()) fail("reader is not deterministic", a, b);

  if (first) {
    if (auto* update = std::get_if<ServerMessage::ConfigUpdate>(&first->value)) {
      auto settings = read_config_update(update->payload);
      if (settings && settings->updates && settings->updates->maintenance_window)
        (void)debug_text(*settings->updates->maintenance_window);
    }
  }

  auto value = parse_json_value(text);
  if (!value) return 0;
  const std::string written = json::to_text(*value);
  auto reread = parse_json_value(written);
  if (!reread) fail("written JSON does not read back", written, reread.error().message());
  if (!(*reread == *value)) fail("written JSON reads back differently", text, written);

  // The same message with its payload held before its tag.
  if (first && value->is_object()) {
    const Value* tag = value->find("type");
    const Value* payload = value->find("payload");
    if (tag && payload) {
      Value swapped = Value::object({{"payload", *payload}, {"type", *tag}});
      const std::string swapped_text = json::to_text(swapped);
      auto held = deserialize_server_message(swapped_text);
      if (!held) fail("payload before its tag fails", a, held.error().message());
      if (debug_text(*held) != a) fail("payload before its tag reads differently", a, debug_text(*held));
    }
  }
  return 0;
}
