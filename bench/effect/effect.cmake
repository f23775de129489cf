# Frame cost through the host stand-in and the effect bundle.
if(TARGET qv_host AND TARGET ${QV_BUNDLE_NAME})
  add_executable(bench_effect_frames ${CMAKE_CURRENT_LIST_DIR}/bench_effect_frames.cpp)
  target_link_libraries(bench_effect_frames PRIVATE qv_host benchmark::benchmark ${QV_OPENCV_DNN} ${QV_OPENCV_CORE})
  target_include_directories(bench_effect_frames SYSTEM PRIVATE ${QV_OPENCV_INCLUDE_DIR})
  target_link_options(bench_effect_frames PRIVATE ${QV_HOST_EXPORTS})
  target_compile_definitions(bench_effect_frames PRIVATE QV_BENCH_BUNDLE="$<TARGET_FILE:${QV_BUNDLE_NAME}>")
  # The same network, plain, for the bare forwards the changed frame is
  # compared with.
  target_compile_definitions(bench_effect_frames PRIVATE
    QV_BENCH_MODEL="${CMAKE_BINARY_DIR}/models/portrait_mask.onnx")
  add_dependencies(bench_effect_frames ${QV_BUNDLE_NAME} qv_models)
  qv_warnings(bench_effect_frames)
endif()
