// The settings a start of the effect reads, with a normal settings file and
// with a file of each large shape just under the 16 MiB cap: wall time and
// peak memory of one start, each in a fresh process as a real start is (so
// nothing read before is reused). A table follows: the start's time against
// the normal file's, and what the start grew to against the file's size.
//
// The calls are those the effect's start makes, in its order: the online
// client's settings, the inference engine's, the update check's. The first
// start writes what is missing; the figures are of the starts after it.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_child.h"
#include "bench_util.h"
#include "paths.h"
#include "settings_shapes.h"
#include "temp_root.h"
#include "test_files.h"
#include "utils_registry_mac.h"

namespace {

using namespace qv::bench::settings;

constexpr const char* kProduct = "Quorvane Velmora Premiere";
constexpr const char* kCommon = "Quorvane Common";
constexpr int kStarts = 5;

void start() {
    // The online client.
    TRegistryParameterInt(kCommon, "curl_nrv", 0);
    getFromReg(kProduct, "session", "", true, false);
    getFromReg(kProduct, "email", "", true, false);
    for (const char* name : {"online_account_url", "online_api_host", "online_endpoint_cache_key", "online_lut_host",
                             "online_sign_key"})
        settingOr(kCommon, name, "default");
    // The inference engine.
    for (const char* name : {"tilessplit", "failurecount", "logging"}) TRegistryParameterInt("Synapsor", name, 0);
    getFromReg(kProduct, "synapsorFlags", "0", false, false);
    // The update check.
    setToReg(kProduct, "Version", "1.037");
    settingOr(kProduct, "update_server_host", "default");
    getFromReg(kProduct, "update_message_time", "0", true, false);
    settingOr(kProduct, "update_site_name", "default");
}

// One start in a child process; a failed one ends the benchmark.
qv::bench::ChildRun startInChild() {
    const qv::bench::ChildRun run = qv::bench::runInChild([] {
        start();
        return true;
    });
    if (!run.ok) {
        std::fprintf(stderr, "a start failed\n");
        std::exit(1);
    }
    return run;
}

struct Shape {
    const char* name;
    const std::string& (*bytes)();
};

}  // namespace

int main() {
    const qv::test::TempRoot root;  // settings go under a scratch root, never to the machine's paths
    const Shape shapes[] = {
        {"normal settings file", normalFile},
        {"array of <true/>", arrayOfTrue},
        {"array of <dict/>", arrayOfEmptyDictionaries},
        {"entities", entities},
        {"keys of one hash", collidingKeys},
        {"deep and shared binary", deepAndSharedBinary},
        {"unreached binary objects", unreachedObjects},
        {"deep XML", deepXml},
        {"XML 512 deep", deepXmlWithinLimits},
        {"binary list shared under keys", sharedBinaryWithinCap},
    };
    std::printf("%-30s %10s %12s %12s %9s %8s\n", "settings file", "file kB", "first ms", "start ms", "x normal",
                "x file");
    double normalMs = 0;
    for (const Shape& shape : shapes) {
        const std::string& bytes = shape.bytes();
        std::filesystem::create_directories(qv::paths::settingsFile().parent_path());
        qv::test::writeFile(qv::paths::settingsFile(), bytes);
        // Made before the table is built: the first start's writes are timed
        // apart from the starts after them.
        const qv::bench::ChildRun first = startInChild();
        std::vector<double> times;
        long grown = 0;
        for (int i = 0; i < kStarts; ++i) {
            const qv::bench::ChildRun run = startInChild();
            times.push_back(run.seconds * 1000);
            grown = std::max(grown, run.grownKilobytes);
        }
        const double ms = qv::bench::median(times);
        if (normalMs == 0) normalMs = ms;
        const double timesFile = grown * 1024.0 / static_cast<double>(bytes.size());
        std::printf("%-30s %10zu %12.1f %12.1f %9.1f %8s\n", shape.name, bytes.size() / 1000, first.seconds * 1000, ms,
                    ms / normalMs, bytes.size() < 1000000 ? "-" : std::to_string(timesFile).substr(0, 4).c_str());
    }
    return 0;
}
