#pragma once
// The update check: asks the maker's update server for the latest version of
// the plug-in and, when it is newer, tells the user at most once every 30
// days. The engine's CheckVersion and UpdateMessage (CheckVersion.cpp) run it
// with the engine's product section, installation id and build text.
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

namespace qv::update {

// The version the update service compares against (not the host-facing one).
inline constexpr const char* kPluginVersion = "1.037";
// A notice is shown at most once in this many seconds (30 days).
inline constexpr std::int64_t kNoticeIntervalSeconds = 2592000;

// Where the update server and the maker's web site are. Each has its default
// here and may be overridden by a setting of the product section (an empty
// or missing setting means the default; defaults are not written back).
inline constexpr const char* kServerHostSetting = "update_server_host";
inline constexpr const char* kSiteNameSetting = "update_site_name";
inline constexpr const char* kDefaultServerHost = "update.quorvane.com";
inline constexpr const char* kDefaultSiteName = "www.quorvane.com";

std::string serverHost(const std::string& section);  // may carry ":port"
std::string siteName(const std::string& section);

// Removes backspace, tab, line feed, carriage return and space characters.
void deleteSpaceCharacters(std::string* text);

// The leading decimal number of a reply, read like atof but independent of
// the process locale; 0 when there is none.
double leadingNumber(const std::string& reply);

// Runs the check and returns the server's reply ("0" on any failure). With
// show false, a newer version calls updateMessage; with show true the result
// is reported in a "Check version" box instead.
std::string checkVersion(const std::string& section, const std::string& installationId, const std::string& buildText,
                         bool show, const std::function<void()>& updateMessage);

// Shows the new-version notice unless one was shown within the last 30 days
// before now (seconds since the epoch), and records when it did.
void updateMessage(const std::string& section, std::int64_t now);

}  // namespace qv::update
