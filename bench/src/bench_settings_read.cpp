// Parsing settings files held in memory: a normal settings file, and files
// just under the 16 MiB read cap of each shape that once made reads grow
// faster than the file (one text of entities, keys of one hash, a deep chain
// sharing its leaves, deep XML) or might (an offset table of millions of
// objects never reached, the smallest elements), beside shapes that read in full (XML 512 deep,
// one list shared under many keys). The label says how each read
// ended.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "property_list.h"
#include "settings_shapes.h"

namespace {

using qv::plist::Dictionary;
using namespace qv::bench::settings;

const char* outcomeName(Dictionary::ReadResult result) {
    switch (result) {
    case Dictionary::ReadResult::Parsed: return "read";
    case Dictionary::ReadResult::Refused: return "refused by a limit";
    case Dictionary::ReadResult::NotADictionary: return "no property list";
    default: return "?";
    }
}

void parse(benchmark::State& state, const std::string& (*file)()) {
    const std::string& bytes = file();
    Dictionary::ReadResult result = Dictionary::ReadResult::Missing;
    for (auto _ : state) {
        auto dict = Dictionary::parse(bytes, &result);
        benchmark::DoNotOptimize(dict);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.SetLabel(std::to_string(bytes.size() / 1000) + " kB, " + outcomeName(result));
}

BENCHMARK_CAPTURE(parse, normal_settings, normalFile)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(parse, entities_16MB, entities)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parse, colliding_keys_16MB, collidingKeys)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parse, deep_and_shared_binary_16MB, deepAndSharedBinary)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parse, unreached_binary_objects_16MB, unreachedObjects)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parse, deep_xml_16MB, deepXml)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parse, xml_512_deep_16MB, deepXmlWithinLimits)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parse, shared_binary_within_cap, sharedBinaryWithinCap)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parse, array_of_true_16MB, arrayOfTrue)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(parse, array_of_empty_dicts_16MB, arrayOfEmptyDictionaries)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
