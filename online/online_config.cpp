/*
 * Each accessor looks up one named setting of the common section through settingOr, passing its
 * built-in default as the fallback, so every call reads the settings afresh.
 */
#include "online_config.h"

#include "utils_registry_mac.h"

namespace qv::online {

std::string apiHost() { return settingOr(kCommonSection, kApiHostSetting, kDefaultApiHost); }
std::string lutWebHost() { return settingOr(kCommonSection, kLutWebHostSetting, kDefaultLutWebHost); }
std::string accountBaseUrl() { return settingOr(kCommonSection, kAccountBaseUrlSetting, kDefaultAccountBaseUrl); }
// The two keys go through the same lookup as the hosts, so a setting replaces a built-in key
// whole.
std::string requestSigningKey() { return settingOr(kCommonSection, kSigningKeySetting, kDefaultSigningKey); }
std::string endpointCacheKey() { return settingOr(kCommonSection, kEndpointCacheKeySetting, kDefaultEndpointCacheKey); }

}  // namespace qv::online
