# A 33^3 and a 65^3 LUT on one 3840 x 2160 float RGBA frame: the CPU path and
# OpenCL, in megapixels per second. bench_lutkernels_anchor.sh runs it beside
# ffmpeg's lut3d filter on the same frame and LUTs.
add_executable(bench_lutkernels bench_lutkernels.cpp)
target_link_libraries(bench_lutkernels PRIVATE qv_lutkernels benchmark::benchmark)
qv_warnings(bench_lutkernels)
