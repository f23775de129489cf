# LUT value, readers and LUT cache files: unit tests, fuzz-input replay and
# (with QV_FUZZ) the libFuzzer targets.

# The readers and the cache on their own, so these suites and the fuzzers do
# not depend on the rest of the online client.
set(QV_LUT_SOURCES
  ${CMAKE_SOURCE_DIR}/online/LUTClass.cpp
  ${CMAKE_SOURCE_DIR}/online/lut_line_reader.cpp
  ${CMAKE_SOURCE_DIR}/online/lut_text_readers.cpp
  ${CMAKE_SOURCE_DIR}/online/lut_cache.cpp)
add_library(qv_lut_core STATIC ${QV_LUT_SOURCES})
target_include_directories(qv_lut_core PUBLIC ${CMAKE_SOURCE_DIR}/online)
target_link_libraries(qv_lut_core PUBLIC qv_platform Threads::Threads)
qv_warnings(qv_lut_core)

add_library(qv_lut_fuzz_entries STATIC ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_entries.cpp)
target_include_directories(qv_lut_fuzz_entries PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
target_link_libraries(qv_lut_fuzz_entries PUBLIC qv_lut_core)
# The fuzz entries check their invariants with assert().
target_compile_options(qv_lut_fuzz_entries PRIVATE -UNDEBUG)

# LUT files written by the fixture script (several MB, so made at build time).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(QV_LUT_FIXTURE_DIR ${CMAKE_CURRENT_BINARY_DIR}/lut_fixtures)
set(QV_LUT_FIXTURE_SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/make_luts.py)
add_custom_command(
  OUTPUT ${QV_LUT_FIXTURE_DIR}/stamp
  COMMAND ${Python3_EXECUTABLE} ${QV_LUT_FIXTURE_SCRIPT} ${QV_LUT_FIXTURE_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${QV_LUT_FIXTURE_DIR}/stamp
  DEPENDS ${QV_LUT_FIXTURE_SCRIPT}
  COMMENT "Writing LUT fixture files")
add_custom_target(qv_lut_fixtures ALL DEPENDS ${QV_LUT_FIXTURE_DIR}/stamp)

# The guarded memory of the fuzz entries is used here too.
qv_add_test(NAME test_lut_readers
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_lut_readers.cpp
  LIBS qv_lut_fuzz_entries
  ENV "QV_LUT_FIXTURES=${QV_LUT_FIXTURE_DIR}"
  DEPENDS qv_lut_fixtures)

qv_add_test(NAME test_cache_files
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_cache_files.cpp
  LIBS qv_lut_core)

qv_add_test(NAME test_cache_staged_files
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_cache_staged_files.cpp
  LIBS qv_lut_core)

qv_add_test(NAME test_lut_fuzz_inputs
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_lut_fuzz_inputs.cpp
  LIBS qv_lut_fuzz_entries
  ENV "QV_LUT_FUZZ_DIR=${CMAKE_CURRENT_SOURCE_DIR}/fuzz")

if(QV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QV_FUZZ needs clang")
  endif()
  foreach(lib qv_lut_core qv_lut_fuzz_entries)
    target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link)
  endforeach()
  foreach(target cube 3dl blob cache)
    add_executable(fuzz_lut_${target} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_${target}.cpp)
    target_link_libraries(fuzz_lut_${target} PRIVATE qv_lut_fuzz_entries)
    target_compile_options(fuzz_lut_${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_lut_${target} PRIVATE -fsanitize=fuzzer)
  endforeach()
endif()
