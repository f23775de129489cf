#include "online_config.h"

#include "utils_registry_mac.h"

namespace qv::online {
namespace {

// The override when the settings file holds a non-empty one, else the default.
// getFromPlist never writes, so the default stays out of the file.
std::string configured(const char* name, const char* fallback) {
    std::string value;
    if (getFromPlist(std::string(kCommonSection) + "_" + name, value) && !value.empty()) {
        return value;
    }
    return fallback;
}

}  // namespace

std::string apiHost() { return configured(kApiHostSetting, kDefaultApiHost); }
std::string lutWebHost() { return configured(kLutWebHostSetting, kDefaultLutWebHost); }
std::string accountBaseUrl() { return configured(kAccountBaseUrlSetting, kDefaultAccountBaseUrl); }
std::string requestSigningKey() { return configured(kSigningKeySetting, kDefaultSigningKey); }
std::string endpointCacheKey() { return configured(kEndpointCacheKeySetting, kDefaultEndpointCacheKey); }

}  // namespace qv::online
