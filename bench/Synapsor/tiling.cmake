# The float tiling machinery alone (cut, paste, downscale, upscale) on one
# 3840 x 2160 RGB frame with a back end that costs nothing, against one
# memcpy of the frame in the same run. It borrows the tests' zero-cost back
# end and temporary root, so it is built with the tests.
if(TARGET qv_testsupport)
  add_executable(bench_tiling bench_tiling.cpp)
  target_include_directories(bench_tiling PRIVATE ${CMAKE_SOURCE_DIR}/tests/Synapsor)
  target_link_libraries(bench_tiling PRIVATE qv_synapsor qv_testsupport benchmark::benchmark)
  qv_warnings(bench_tiling)
endif()
