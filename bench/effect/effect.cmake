# Frame cost through the host stand-in and the effect bundle.
if(TARGET qv_host AND TARGET ${QV_BUNDLE_NAME})
  add_executable(bench_effect_frames ${CMAKE_CURRENT_LIST_DIR}/bench_effect_frames.cpp)
  target_link_libraries(bench_effect_frames PRIVATE qv_host benchmark::benchmark)
  target_link_options(bench_effect_frames PRIVATE ${QV_HOST_EXPORTS})
  target_compile_definitions(bench_effect_frames PRIVATE QV_BENCH_BUNDLE="$<TARGET_FILE:${QV_BUNDLE_NAME}>")
  add_dependencies(bench_effect_frames ${QV_BUNDLE_NAME})
  qv_warnings(bench_effect_frames)
endif()
