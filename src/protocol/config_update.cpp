#include "protocol/config_update.h"

#include "protocol/internal/wire_decls.h"

namespace kestrum::protocol {

Result<ConfigUpdatePayload> read_config_update(const Value& payload) {
  // The payload was held as one JSON document, whose repeated keys have
  // already been folded; it has no place in the frame to report.
  ReadError err;
  ConfigUpdatePayload out;
  if (!read_held_into(payload, HeldFlavor::JsonValue, err, out)) return Error(err.message);
  return out;
}

std::string debug_text(const MaintenanceWindow& window) { return debug_text_of(window); }

}  // namespace kestrum::protocol
