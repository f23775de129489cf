# Reading settings files: a normal one and 16 MB files of the shapes that
# once made reads grow faster than the file.
add_executable(bench_settings_read ${CMAKE_CURRENT_SOURCE_DIR}/bench_settings_read.cpp)
target_include_directories(bench_settings_read PRIVATE ${CMAKE_SOURCE_DIR}/tests/src)  # plist_fixtures.h
target_link_libraries(bench_settings_read PRIVATE qv_platform benchmark::benchmark)
qv_warnings(bench_settings_read)

# The settings a start reads, with a normal file and with 16 MB files of
# each shape: time and peak memory of a start, each in a fresh process.
add_executable(bench_settings_start ${CMAKE_CURRENT_SOURCE_DIR}/bench_settings_start.cpp)
target_include_directories(bench_settings_start PRIVATE ${CMAKE_SOURCE_DIR}/tests/src)  # plist_fixtures.h
target_link_libraries(bench_settings_start PRIVATE qv_src qv_testsupport)
qv_warnings(bench_settings_start)
