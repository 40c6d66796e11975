// How the agent names its computer to the server: the DNS host name and the
// operating-system version text.
#pragma once

#include <string>

#include "platform/registry.h"

namespace kestrum {

// The DNS host name of the physical computer; "unknown" when it cannot be
// read.
std::string host_name_text();

// The major version, a blank and the build number in parentheses: "10
// (19045)". The build is the text value CurrentBuildNumber of
// HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion (empty when unreadable);
// the major version is 11 for a build of at least 22000, else that key's
// DWORD CurrentMajorVersionNumber, 0 when unreadable.
std::string os_version_text(const platform::registry::Registry& registry);
std::string os_version_text();

}  // namespace kestrum
