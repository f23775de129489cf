#pragma once
// Where the online service lives and the keys it shares with us. Each value
// has its built-in default here and can be overridden by a setting of the
// section "Quorvane Common" (empty setting = default). Overrides are only
// read: the defaults are never written back, so the keys do not end up in
// the settings file.
#include <string>

namespace qv::online {

inline constexpr const char* kCommonSection = "Quorvane Common";

// Setting names.
inline constexpr const char* kApiHostSetting = "online_api_host";
inline constexpr const char* kLutWebHostSetting = "online_lut_host";
inline constexpr const char* kAccountBaseUrlSetting = "online_account_url";
inline constexpr const char* kSigningKeySetting = "online_sign_key";
inline constexpr const char* kEndpointCacheKeySetting = "online_endpoint_cache_key";

// Built-in defaults.
inline constexpr const char* kDefaultApiHost = "api.quorvane.com";
inline constexpr const char* kDefaultLutWebHost = "palettra.quorvane.com";
inline constexpr const char* kDefaultAccountBaseUrl = "https://account.quorvane.com/";
// 86 characters of the base64 alphabet; the HMAC key is these bytes as they stand.
inline constexpr const char* kDefaultSigningKey =
    "q7Vd2Lm9Xw4Rt8Kp3Zs6Hc1Nb5Gf0Jy7Ua2Ee9Oi4Wr8Tq3Mn6Bv1Cx5Lk0Pz7Sd2Fh9Gj4/Ya8+Ru3Wi6No1K";
// 24 printable characters.
inline constexpr const char* kDefaultEndpointCacheKey = "Qv#EndPt-Cache/24:xR7!wZ";

// The API host of the endpoint directory (may carry ":port").
std::string apiHost();
// The web host of the default LUT-service addresses (may carry ":port").
std::string lutWebHost();
// The account site's base address.
std::string accountBaseUrl();
// The request-signing key shared with the LUT service.
std::string requestSigningKey();
// The key that scrambles the endpoint cache file.
std::string endpointCacheKey();

}  // namespace qv::online
