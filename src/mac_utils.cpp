/*
 * Gathers the library's platform helpers. Messages go to the main queue, text is converted from
 * UTF-8 to UTF-16, and resource files are found beside the loaded image that holds this code. A
 * callback can be run with the main queue drained after it, a language tag is read from the locale
 * variables, and a chosen plug-ins folder is stored in user defaults and later used as the copy
 * target. imagePath feeds resourcePath, which both readResource and getLibPath use, and keep gives
 * returned C strings process lifetime. pickAndStoreAdobePluginsFolder must have stored a folder
 * under kBookmarkKey before copyPluginIntoAdobePluginsFolder can succeed.
 */
#include "mac_utils.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include <filesystem>
#include <optional>

#include "boxer.h"
#include "folder_panel.h"
#include "main_queue.h"
#include "paths.h"
#include "text_utf8.h"
#include "user_defaults.h"

void showBoxerMessage(std::string heading, std::string text, std::string title) {
    // The strings are moved into the closure, so the box is shown later on the main queue from
    // values the closure owns, after this call has returned.
    qv::mainqueue::post([heading = std::move(heading), text = std::move(text), title = std::move(title)] {
        qv::boxer::show(heading + ":\n" + text, title, qv::boxer::Style::Info, qv::boxer::Buttons::OK);
    });
}

// Works in two passes. The first counts UTF-16 units, two for a code point at or above 0x10000 and
// one otherwise, so a buffer that is too small is rejected before anything is written. For
// example, "a" followed by U+1F600 needs 3 units plus the terminator, so capacity must be at least
// 4.
bool UTF8toUTF16(const char* source, std::uint16_t* destination, unsigned capacity) {
    if (!source || !destination) return false;
    std::u32string points;
    if (!qv::utf8::decode(source, points)) return false;
    std::size_t length = 0;
    for (char32_t cp : points) length += cp >= 0x10000 ? 2 : 1;
    if (length >= capacity) return false;  // one unit stays for the terminator
    std::size_t at = 0;
    for (char32_t cp : points) {
        if (cp >= 0x10000) {
            const char32_t v = cp - 0x10000;
            // Surrogate pair for U+1F600: v = 0xF600, so the high unit is 0xD800 + 0x3D = 0xD83D
            // and the low unit is 0xDC00 + 0x200 = 0xDE00.
            destination[at++] = static_cast<std::uint16_t>(0xD800 + (v >> 10));
            destination[at++] = static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF));
        } else {
            destination[at++] = static_cast<std::uint16_t>(cp);
        }
    }
    destination[length] = 0;
    return at == length;
}

// Empty function whose address dladdr looks up to learn which loaded image holds this code.
void testfn() {}

namespace {

// The file of the loaded image (executable or shared library) holding this code.
std::string imagePath() {
    Dl_info info{};
    // An empty result means the image is unknown, and resourcePath then gives nothing.
    if (::dladdr(reinterpret_cast<void*>(&testfn), &info) == 0 || !info.dli_fname || !*info.dli_fname) return {};
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::canonical(info.dli_fname, ec);
    // If canonicalisation fails, the name dladdr reported is used as it stands.
    return ec ? std::string(info.dli_fname) : p.string();
}

// Texts handed out as C strings stay valid for the life of the process;
// there are only ever a few distinct ones.
const char* keep(const std::string& text) {
    static std::mutex mutex;
    static std::set<std::string> kept;
    std::lock_guard<std::mutex> lock(mutex);
    // insert hands back the existing element for a repeated text, so equal texts share one
    // pointer. Set nodes never move, so pointers handed out earlier stay valid.
    return kept.insert(text).first->c_str();
}

// Resources live beside the loaded library (image): "<folder>/<name>.<type>".
std::optional<std::filesystem::path> resourcePath(const std::string& image, const char* name, const char* type) {
    if (image.empty() || !name) return std::nullopt;
    std::string file = name;
    // A leading dot on type is dropped, so ("icon", "png") and ("icon", ".png") both give
    // icon.png. A null or empty type gives the bare name.
    if (type && *type) file += std::string(".") + (type[0] == '.' ? type + 1 : type);
    return std::filesystem::path(image).parent_path() / file;
}

std::optional<std::vector<std::uint8_t>> readResource(const char* name, const char* type) {
    auto path = resourcePath(imagePath(), name, type);
    std::error_code ec;
    if (!path || !std::filesystem::is_regular_file(*path, ec)) return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return std::nullopt;
    // Reads the whole file. An empty file gives an empty vector, which still counts as found.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

void say(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

bool insideFolder(const std::filesystem::path& candidate, const std::filesystem::path& folder) {
    const auto c = candidate.lexically_normal();
    const auto f = folder.lexically_normal();
    auto ci = c.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi, ++ci) {
        // Compares path elements only after lexical normalisation, so links are not resolved. /a/b
        // holds /a/b itself and /a/b/c, but not /a/bc.
        if (fi->empty()) continue;  // trailing separator
        if (ci == c.end() || *ci != *fi) return false;
    }
    return true;
}

const char* kBookmarkKey = "AdobePluginsFolderBookmark";

}  // namespace

// On a missing or unreadable resource, data and size are left untouched. Otherwise data gets a
// new[] array that the caller must delete[]; it is allocated even for an empty file.
void loadResource(const char* name, const char* type, std::uint8_t*& data, std::size_t& size) {
    auto bytes = readResource(name, type);
    if (!bytes) return;
    data = new std::uint8_t[bytes->size()];
    if (!bytes->empty()) std::memcpy(data, bytes->data(), bytes->size());
    size = bytes->size();
}

std::vector<std::uint8_t> loadResource(const char* name, const char* type) {
    // A missing resource and an empty one both give an empty vector here.
    return readResource(name, type).value_or(std::vector<std::uint8_t>());
}

const char* getLibPath(const char* name, const char* type) {
    const std::string image = imagePath();
    // With no known image the result is an empty string, while a known image without the resource
    // gives nullptr.
    if (image.empty()) return "";
    auto path = resourcePath(image, name, type);
    std::error_code ec;
    if (!path || !std::filesystem::exists(*path, ec)) return nullptr;
    return keep(path->string());
}

const char* getExecPath() { return keep(imagePath()); }

// Runs the callback on the calling thread, then drains the main queue once. The log lines name
// event-loop stages, and each drained item logs one line.
void ExecuteCodeInsideRunLoop(void (*callback)(void*), void* userData) {
    if (!callback) return;
    // This platform's run loop is the main queue. Input events do not pass
    // through it, so there is nothing to clear before the callback.
    say("ExecuteCodeInsideRunLoop Getting sharedApplication");
    say("ExecuteCodeInsideRunLoop Execute START calling CALLBACK with USER_DATA");
    callback(userData);
    say("ExecuteCodeInsideRunLoop Execute END calling CALLBACK with USER_DATA");
    // Serve what the callback (or anyone before it) queued for the main
    // thread, then stop, as the application-defined marker event does.
    say("ExecuteCodeInsideRunLoop custom event posted");
    // drain returns how many queued items it ran; here that count only decides how many lines are
    // logged.
    const std::size_t served = qv::mainqueue::drain();
    for (std::size_t i = 0; i < served; ++i) say("ExecuteCodeInsideRunLoop NSApp standard event #" + std::to_string(i) + ": main queue block");
    say("ExecuteCodeInsideRunLoop loop break, event type == NSEventTypeApplicationDefined");
    say("ExecuteCodeInsideRunLoop Main loop exited");
}

bool IsAppFocused() {
    // No window system application owns this process, so it is never the
    // active application.
    return false;
}

std::string get_system_language_mac() {
    // The user's preferred language from the locale settings, in the form
    // of a language tag ("de-DE" for de_DE.UTF-8).
    std::string tag;
    const char* language = std::getenv("LANGUAGE");
    if (language && *language) {
        // LANGUAGE may list several languages separated by ':', and only the first is taken, so
        // "fr:de" gives "fr". Once it is set, the other variables are not read.
        tag = std::string(language).substr(0, std::string(language).find(':'));
    }
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (!tag.empty()) break;
        const char* v = std::getenv(var);
        if (v && *v) tag = v;
    }
    // The codeset and modifier are cut off: "de_DE.UTF-8" and "de_DE@euro" both become "de_DE"
    // before each '_' turns into '-'.
    tag = tag.substr(0, tag.find_first_of(".@"));
    if (tag.empty() || tag == "C" || tag == "POSIX") return "en";
    for (char& c : tag)
        if (c == '_') c = '-';
    // A tag of 128 characters or more falls back to "en".
    if (tag.size() + 1 > 128) return "en";
    return tag;
}

bool pickAndStoreAdobePluginsFolder(std::string& errorText) {
    const std::filesystem::path pluginsFolder = qv::paths::hostPluginsFolder();
    qv::panel::FolderRequest request{"Select Adobe Plug-Ins CC Folder", "Choose", {}};
    std::error_code ec;
    // The start folder is set only when the host's plug-ins folder exists, but the choice is
    // checked against that same path either way.
    if (std::filesystem::is_directory(pluginsFolder, ec)) request.startFolder = pluginsFolder;
    const auto chosen = qv::panel::chooseFolder(request);
    if (!chosen) return false;
    // A folder outside the host's plug-ins folder is refused: copying the
    // plug-in there would only leave a stray copy the host never loads.
    if (!insideFolder(*chosen, pluginsFolder)) {
        errorText = "Wrong folder chosen";
        return false;
    }
    // What gets stored is the absolute path's text as raw bytes, and
    // copyPluginIntoAdobePluginsFolder rebuilds the path from those same bytes.
    const std::filesystem::path folder = std::filesystem::absolute(*chosen, ec);
    if (ec || !std::filesystem::is_directory(folder, ec)) {
        errorText = "Bookmark creation failed: " + (ec ? ec.message() : std::string("The folder does not exist."));
        return false;
    }
    const std::string text = folder.string();
    if (!qv::userdefaults::setData(kBookmarkKey, std::vector<std::uint8_t>(text.begin(), text.end()))) {
        errorText = "Bookmark creation failed: The user defaults could not be written.";
        return false;
    }
    return true;
}

bool copyPluginIntoAdobePluginsFolder(std::string& errorText) {
    const auto bookmark = qv::userdefaults::dataForKey(kBookmarkKey);
    // With no stored folder the result is false and errorText is left untouched, unlike every
    // later failure.
    if (!bookmark) return false;
    const std::filesystem::path folder(std::string(bookmark->begin(), bookmark->end()));
    std::error_code ec;
    if (folder.empty() || !std::filesystem::is_directory(folder, ec)) {
        errorText = "Failed to resolve bookmark: " +
                    (ec ? ec.message() : "The folder \xE2\x80\x9C" + folder.string() + "\xE2\x80\x9D does not exist.");
        return false;
    }
    // No security scope to enter on this platform.
    const std::filesystem::path source = qv::paths::applicationFolder() / "Quorvane Orbelle.plugin";
    if (!std::filesystem::exists(source, ec)) {
        errorText = "Couldn\xE2\x80\x99t find Quorvane Orbelle.plugin in app bundle";
        return false;
    }
    const std::filesystem::path destination = folder / source.filename();
    // symlink_status does not follow links, so a link or a dangling link at the destination is
    // also found. remove_all then clears any earlier copy before the new one is written.
    if (std::filesystem::exists(std::filesystem::symlink_status(destination, ec))) {
        std::filesystem::remove_all(destination, ec);
        if (ec) {
            errorText = ec.message();
            return false;
        }
    }
    // Copies the plug-in folder tree recursively and keeps links inside it as links.
    std::filesystem::copy(source, destination,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, ec);
    if (ec) {
        errorText = ec.message();
        return false;
    }
    return true;
}
