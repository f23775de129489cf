# Folders of frames through the host stand-in: file work beside rendering.
if(TARGET qv_host AND TARGET ${QV_BUNDLE_NAME} AND TARGET qv_testsupport)  # offline services
  add_executable(bench_host_frames ${CMAKE_CURRENT_LIST_DIR}/bench_host_frames.cpp)
  target_link_libraries(bench_host_frames PRIVATE qv_host qv_testsupport benchmark::benchmark)
  target_link_options(bench_host_frames PRIVATE ${QV_HOST_EXPORTS})
  target_compile_definitions(bench_host_frames PRIVATE QV_BENCH_BUNDLE="$<TARGET_FILE:${QV_BUNDLE_NAME}>")
  add_dependencies(bench_host_frames ${QV_BUNDLE_NAME})
  qv_warnings(bench_host_frames)
endif()
