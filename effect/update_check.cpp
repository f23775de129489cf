/*
 * Asks the update server whether a newer plug-in version exists. checkVersion records the local
 * version in the settings, then sends the blank-free installation identifier as upper-case hex
 * with the build text, and compares the leading number of the reply with that of kPluginVersion.
 * Without show it only calls the given callback when the server is newer. With show it always
 * opens a message box. updateMessage rate-limits the notice through a time stored in the same
 * section.
 */
#include "update_check.h"

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "mac_utils.h"
#include "utils_curl.h"
#include "utils_registry_mac.h"

namespace qv::update {
namespace {

// Backspace, tab, line feed, carriage return and space only; vertical tab and form feed are kept.
bool isBlank(char c) { return c == 8 || c == 9 || c == 10 || c == 13 || c == 32; }

std::string hexUpper(const std::string& bytes) {
    std::string hex;
    CryptoPP::StringSource source(bytes, true, new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex), true));
    return hex;
}

std::string fixed6(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", value);
    return buf;
}

}  // namespace

std::string serverHost(const std::string& section) { return settingOr(section, kServerHostSetting, kDefaultServerHost); }
std::string siteName(const std::string& section) { return settingOr(section, kSiteNameSetting, kDefaultSiteName); }

void deleteSpaceCharacters(std::string* text) {
    if (text) std::erase_if(*text, isBlank);
}

// Parses like atof: leading whitespace is skipped, then one optional sign, then the longest number
// prefix; anything unparsable gives 0. For example " -1.25beta" gives -1.25 and "--3" gives 0.
double leadingNumber(const std::string& reply) {
    std::string_view rest(reply);
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
    bool negative = false;
    // from_chars accepts no leading plus sign, so the sign is removed here and applied at the end.
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
        if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) return 0.0;
    }
    double value = 0.0;
    const auto result = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (result.ec == std::errc::invalid_argument) return 0.0;
    // Out of range: from_chars leaves value untouched; atof's overflow and
    // underflow results come from strtod.
    if (result.ec == std::errc::result_out_of_range) value = std::strtod(std::string(rest).c_str(), nullptr);
    return negative ? -value : value;
}

std::string checkVersion(const std::string& section, const std::string& installationId, const std::string& buildText,
                         bool show, const std::function<void()>& updateMessage) {
    setToReg(section, "Version", kPluginVersion);
    try {
        std::string id = installationId;
        deleteSpaceCharacters(&id);
        std::string build = buildText;
        deleteSpaceCharacters(&build);
        const std::string path = std::string("/qorvcheckupdate.php?id=") + hexUpper(id) + "&version=" + kPluginVersion +
                                 "&synapsorbuild=" + build;
        std::string ip;
        const std::string reply =
            getRequestAndIP(section, "https://" + serverHost(section), path, ip, {{"synapsorbuild", build}}, 0, false);

        // Both sides are compared as float, so a reply of "1.3" beats a local "1.2", and a
        // non-numeric reply counts as 0.
        const float remote = static_cast<float>(leadingNumber(reply));
        const float local = static_cast<float>(leadingNumber(kPluginVersion));
        if (!show) {
            if (remote > local && updateMessage) updateMessage();
            return reply;
        }
        std::string message;
        // A reply that starts with a blank or has no leading number counts as a failed connection;
        // a reply of at most 16 characters adds the address that getRequestAndIP reported.
        if ((!reply.empty() && isBlank(reply.front())) || remote == 0.0f) {
            message = "Failed to connect to the site";
            message += reply.size() > 16 ? "!" : " (site ip: " + ip + ")";
        } else if (remote > local) {
            message = "New version available: " + fixed6(remote) + " " + fixed6(local);
        } else {
            message = "You're using the latest version: " + fixed6(local);
        }
        showBoxerMessage(section, message, "Check version");
        return reply;
    } catch (...) {
        return "0";
    }
}

void updateMessage(const std::string& section, std::int64_t now) {
    const std::string stored = getFromReg(section, "update_message_time", "0", true, false);
    const int last = std::atoi(stored.c_str());
    // Both sides are compared as unsigned. With a stored "0", last is 0, so the notice shows once
    // now exceeds kNoticeIntervalSeconds, and after that at most once per interval.
    if (static_cast<std::uint64_t>(now) > static_cast<std::uint64_t>(static_cast<std::int64_t>(last) + kNoticeIntervalSeconds)) {
        setToReg(section, "update_message_time", std::to_string(now));
        showBoxerMessage(section, "New version of plug-in is available! Please visit " + siteName(section) + " to update.",
                         "Notification");
    }
}

}  // namespace qv::update
