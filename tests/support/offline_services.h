#pragma once
// Points every online service the engine reaches on its own (the endpoint
// directory, the LUT web host, the update server) at a closed loopback port,
// so tests and local runs that construct the engine never leave the machine.
// Writes into the settings file of the current root (use after TempRoot).
namespace qv::test {

inline constexpr const char* kClosedLoopbackHost = "127.0.0.1:9";

void keepServicesOnLoopback();

// For tests that construct the engine: the services above on loopback, and an
// empty endpoint cache file, which stands for the default addresses, so the
// client does not even try to fetch the directory.
void prepareOfflineEngine();

}  // namespace qv::test
