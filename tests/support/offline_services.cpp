/*
 * Points three service host settings at kClosedLoopbackHost in the settings file, keeping its
 * other entries. prepareOfflineEngine also creates the private temporary folder and writes an
 * empty endpoints_cache.txt there.
 */
#include "offline_services.h"

#include <paths.h>
#include <property_list.h>

#include <stdexcept>

#include "test_files.h"

namespace qv::test {

void keepServicesOnLoopback() {
    const auto file = qv::paths::settingsFile();
    std::filesystem::create_directories(file.parent_path());
    auto dict = qv::plist::Dictionary::readFile(file);
    // When readFile gives nothing, the file is rewritten with only these three keys.
    qv::plist::Dictionary settings = dict ? std::move(*dict) : qv::plist::Dictionary();
    settings.setString("Quorvane Common_online_api_host", kClosedLoopbackHost);
    settings.setString("Quorvane Common_online_lut_host", kClosedLoopbackHost);
    settings.setString("Quorvane Velmora Premiere_update_server_host", kClosedLoopbackHost);
    std::string error;
    // The write is atomic; failure throws with the writer's error text.
    if (!settings.writeFileAtomically(file, error)) throw std::runtime_error("cannot write test settings: " + error);
}

void prepareOfflineEngine() {
    keepServicesOnLoopback();
    std::filesystem::create_directories(qv::paths::privateTmp());
    writeFile(qv::paths::privateTmp() + "endpoints_cache.txt", "");
}

}  // namespace qv::test
