# One 1152 x 1152 tile: the back end's runModel against a bare OpenCV dnn
# forward of the same network, and the network's GFLOP/s.
add_executable(bench_model_backend bench_model_backend.cpp)
target_link_libraries(bench_model_backend PRIVATE qv_synapsor qv_models ${QV_OPENCV_DNN} ${QV_OPENCV_CORE}
                      benchmark::benchmark benchmark::benchmark_main)
target_include_directories(bench_model_backend SYSTEM PRIVATE ${QV_OPENCV_INCLUDE_DIR})
qv_warnings(bench_model_backend)
