#pragma once
// The installation identifier the effect hands to the online services and the
// update server. The machine identifier must not leave the machine
// (machine-id(5)), so what is sent is a keyed hash of it: HMAC-SHA256 under
// this application's own fixed key, as 64 lower-case hexadecimal digits.
// Stable for one machine, never empty, and not the same as other
// applications' identifiers of the same machine.
#include <string>

namespace qv::installation {

// This application's key for the hash; a fixed identity, not a secret.
inline constexpr const char* kIdentifierKey = "Quorvane Velmora/installation/5e2b9c41d7a04f38";

// The machine identifier: /etc/machine-id, else D-Bus's copy, else the host
// name, else a fixed text.
std::string machineIdentifier();

// The identifier derived from a machine identifier.
std::string identifierOf(const std::string& machineId);

}  // namespace qv::installation
