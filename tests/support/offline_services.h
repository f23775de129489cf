#pragma once
// Points every online service the engine reaches on its own (the endpoint
// directory, the LUT web host, the update server) at a closed loopback port,
// so tests and local runs that construct the engine never leave the machine.
// Writes into the settings file of the current root (use after TempRoot).
namespace qv::test {

inline constexpr const char* kClosedLoopbackHost = "127.0.0.1:9";

void keepServicesOnLoopback();

}  // namespace qv::test
