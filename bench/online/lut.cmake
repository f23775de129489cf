# Reading 65^3 ".cube" and ".3dl" files against a baseline of reading the same
# bytes and converting their numbers with std::from_chars.
add_executable(bench_lut_readers ${CMAKE_CURRENT_SOURCE_DIR}/bench_lut_readers.cpp
  ${CMAKE_SOURCE_DIR}/online/LUTClass.cpp)
target_include_directories(bench_lut_readers PRIVATE ${CMAKE_SOURCE_DIR}/online)
target_link_libraries(bench_lut_readers PRIVATE benchmark::benchmark Threads::Threads)
qv_warnings(bench_lut_readers)
