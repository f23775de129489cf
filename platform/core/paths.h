#pragma once
// The system's fixed locations, in one place. Tests redirect every one of them
// under a temporary root, either in-process (setTestRoot) or for child
// processes through the environment variable QV_TEST_ROOT.
#include <filesystem>
#include <string>

namespace qv::paths {

// "/Library/Application Support/Quorvane/Quorvane.plist"
std::filesystem::path settingsFile();
// "/var/tmp/Palettra": the LUT cache files live here.
std::filesystem::path lutCacheFolder();
// macOS's "/private/tmp/" is the real /tmp; here it is "/tmp/". Ends with '/'.
std::string privateTmp();
// The user's private temporary folder: the folder named for the user id
// under TMPDIR (else "/tmp"), made 0700 when missing, and used only when it
// is a folder of the user (not a link) that gives no access to others. When
// that name is taken by anything else (another user's folder, a link, an
// open folder), a fresh folder made by mkdtemp beside it is used instead and
// the log says so once. When TMPDIR is no folder the user can write in, or
// none can be had under it, the same is done under "/tmp" (the log says so
// once). Under a test root "/tmp" is the root's "tmp", and TMPDIR counts
// only when it lies inside the root. Ends with '/'; empty when no private
// folder can be had.
std::string systemTemp();
// The user's home folder: HOME when it is an absolute path, else the one the
// password database gives the user; empty when there is none (never a
// relative path).
std::string homeFolder();
// HOME exactly as the environment holds it (empty when unset), with no
// fallback: the gallery's tabs find their folders from this alone.
std::string homeVariable();
// The per-user defaults file of older releases (read and removed only);
// empty when there is no home folder.
std::filesystem::path userDefaultsFile();

// The machine-wide folder the host application loads plug-ins from (on
// macOS "/Library/Application Support/Adobe/Plug-Ins/CC").
std::filesystem::path hostPluginsFolder();
// The folder of the running application's executable, where it carries the
// plug-in bundles it installs (the macOS application bundle's resources).
std::filesystem::path applicationFolder();

// A certificate-authority file that TLS transfers trust instead of the
// system's store: QV_CA_BUNDLE, or what setCaBundleOverride set. Empty means
// the system's store. Every libcurl handle applies it (CURLOPT_CAINFO).
std::string caBundleOverride();
void setCaBundleOverride(const std::string& file);

// Redirects every location above (except HOME, which tests set themselves)
// under root. An empty root restores the real locations.
void setTestRoot(const std::filesystem::path& root);
std::filesystem::path testRoot();

}  // namespace qv::paths
