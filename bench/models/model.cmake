# One 1152 x 1152 tile: the back end's runModel against a bare OpenCV dnn
# forward of the same network, and the network's GFLOP/s; the embedded
# network against the frozen baseline network, built here from its own
# generator.
if(NOT DEFINED QV_MODEL_PYTHON)
  set(QV_MODEL_PYTHON /usr/bin/python3)
endif()
set(QV_BASELINE_MODEL ${CMAKE_CURRENT_BINARY_DIR}/baseline_portrait_mask.onnx)
set(QV_BASELINE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/baseline/make_baseline_portrait_mask.py)
add_custom_command(
  OUTPUT ${QV_BASELINE_MODEL}
  COMMAND ${QV_MODEL_PYTHON} ${QV_BASELINE_SCRIPT} ${QV_BASELINE_MODEL}
  DEPENDS ${QV_BASELINE_SCRIPT}
  COMMENT "Generating the baseline portrait network"
  VERBATIM)
add_custom_target(qv_bench_baseline_model DEPENDS ${QV_BASELINE_MODEL})

add_executable(bench_model_backend bench_model_backend.cpp)
target_link_libraries(bench_model_backend PRIVATE qv_synapsor qv_models ${QV_OPENCV_DNN} ${QV_OPENCV_CORE}
                      benchmark::benchmark benchmark::benchmark_main)
target_include_directories(bench_model_backend SYSTEM PRIVATE ${QV_OPENCV_INCLUDE_DIR})
target_compile_definitions(bench_model_backend PRIVATE QV_BASELINE_MODEL="${QV_BASELINE_MODEL}")
add_dependencies(bench_model_backend qv_bench_baseline_model)
qv_warnings(bench_model_backend)
