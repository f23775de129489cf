# libFuzzer target for the property-list readers and writer (scripts/run-fuzz);
# the property-list suite replays its kept inputs.
if(QV_FUZZ)
  add_executable(fuzz_platform_plist ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_plist.cpp)
  target_include_directories(fuzz_platform_plist PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
  target_link_libraries(fuzz_platform_plist PRIVATE qv_platform)
  target_compile_options(fuzz_platform_plist PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_platform_plist PRIVATE -fsanitize=fuzzer)
  # The large seeds of the long run, made at run time.
  add_executable(fuzz_platform_plist_seeds ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/plist_seeds_main.cpp)
  target_include_directories(fuzz_platform_plist_seeds PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(fuzz_platform_plist_seeds PRIVATE qv_platform)
endif()
