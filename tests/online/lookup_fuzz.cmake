# libFuzzer target for the client's textual JSON lookup (scripts/run-fuzz).
if(QV_FUZZ)
  add_executable(fuzz_online_lookup
    ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_lookup.cpp
    ${CMAKE_SOURCE_DIR}/online/json_text_lookup.cpp)
  target_include_directories(fuzz_online_lookup PRIVATE ${CMAKE_SOURCE_DIR}/online)
  target_compile_options(fuzz_online_lookup PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_online_lookup PRIVATE -fsanitize=fuzzer)
endif()
