# Reading 65^3 ".cube" and ".3dl" files against a baseline of reading the same
# bytes and converting their numbers with std::from_chars.
add_executable(bench_lut_readers ${CMAKE_CURRENT_SOURCE_DIR}/bench_lut_readers.cpp)
target_link_libraries(bench_lut_readers PRIVATE qv_online benchmark::benchmark)
qv_warnings(bench_lut_readers)
