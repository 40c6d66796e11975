// Nothing else may live in this file: a test build of the executable links its
// own definition of default_server_host() in place of this object file.
#include "core/server_address.h"

namespace kestrum::server_address {

std::string_view default_server_host() { return KESTRUM_DEFAULT_SERVER_HOST; }

}  // namespace kestrum::server_address
