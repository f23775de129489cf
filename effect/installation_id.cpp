/*
 * Derives the installation identifier: machineIdentifier picks a raw machine identifier from the
 * first source that yields one, and identifierOf turns it into a lower-case hexadecimal
 * HMAC-SHA256 under kIdentifierKey.
 */
#include "installation_id.h"

#include <unistd.h>

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/hmac.h>
#include <cryptopp/sha.h>

#include <fstream>

namespace qv::installation {

std::string machineIdentifier() {
    for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(file);
        std::string id;
        if (in && std::getline(in, id) && !id.empty()) return id;
    }
    char host[256] = {};
    // The buffer is one byte longer than the length passed, so the name stays terminated even when
    // gethostname truncates it.
    if (gethostname(host, sizeof host - 1) == 0 && host[0]) return std::string("host-") + host;
    return "unknown-installation";
}

std::string identifierOf(const std::string& machineId) {
    const std::string key = kIdentifierKey;
    CryptoPP::HMAC<CryptoPP::SHA256> hmac(reinterpret_cast<const CryptoPP::byte*>(key.data()), key.size());
    std::string identifier;
    CryptoPP::StringSource pump(
        machineId, true,
        new CryptoPP::HashFilter(hmac, new CryptoPP::HexEncoder(new CryptoPP::StringSink(identifier), false)));
    return identifier;
}

}  // namespace qv::installation
