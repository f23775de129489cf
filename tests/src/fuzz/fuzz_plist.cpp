// libFuzzer target for the property-list readers and writer: the round trip
// of plist_round_trip.h holds for every input.
#include <cstdio>
#include <cstdlib>

#include "plist_round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string fault = plistfuzz::roundTrip(data, size);
    if (!fault.empty()) {
        std::fprintf(stderr, "%s\n", fault.c_str());
        std::abort();
    }
    return 0;
}
