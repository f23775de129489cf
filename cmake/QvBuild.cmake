# Project-wide build helpers: sanitizer flags, warnings, test registration.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# arm64 (unlike the x86_64 baseline) has fused multiply-add, and GCC fuses C++
# multiply-adds wherever it can by default: other processors compute as
# x86_64 does, fusing only where a file asks for it.
if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
  add_compile_options(-ffp-contract=off)
endif()

if(QV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QV_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Warnings for our own targets only.
function(qv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
endfunction()

set(QV_SANITIZER_DIR ${CMAKE_SOURCE_DIR}/tests/sanitizer)
set(QV_TEST_ENV
  "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=0"
  "LSAN_OPTIONS=suppressions=${QV_SANITIZER_DIR}/lsan.supp:print_suppressions=0"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=${QV_SANITIZER_DIR}/ubsan.supp"
  "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${QV_SANITIZER_DIR}/tsan.supp")

# Includes every *.cmake file in the current folder, in name order: each group
# of test suites or benchmarks keeps its own file. A macro, so that what the
# files set stays in the folder's scope.
macro(qv_include_suite_files)
  file(GLOB QV_SUITE_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT QV_SUITE_FILES)
  foreach(suite IN LISTS QV_SUITE_FILES)
    include(${suite})
  endforeach()
endmacro()

# qv_add_test(NAME name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s] [ENV ...]
#             [DEFINITIONS ...] [DEPENDS ...] [LOCK resource])
# One gtest executable; its cases are registered with ctest one by one.
# DEFINITIONS are private compile definitions; DEPENDS are targets built first
# (programs or fixture files the suite uses at run time); cases of suites that
# name the same LOCK never run at the same time.
function(qv_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;LOCK" "SOURCES;LIBS;LABELS;ENV;DEFINITIONS;DEPENDS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} qv_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  if(T_DEFINITIONS)
    target_compile_definitions(${T_NAME} PRIVATE ${T_DEFINITIONS})
  endif()
  # Programs the suite starts run under the same emulator (target_program.h).
  string(JOIN " " T_TARGET_LAUNCHER ${CMAKE_CROSSCOMPILING_EMULATOR})
  target_compile_definitions(${T_NAME} PRIVATE QV_TEST_TARGET_LAUNCHER="${T_TARGET_LAUNCHER}")
  if(T_DEPENDS)
    add_dependencies(${T_NAME} ${T_DEPENDS})
  endif()
  qv_warnings(${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # The test environment goes through `cmake -E env`: list-valued ENVIRONMENT
  # properties lose all but their first entry in gtest discovery (CMake 3.25),
  # and an empty LABELS would swallow the next property name.
  # In a cross build the target's emulator follows the environment.
  set(T_LAUNCHER ${CMAKE_COMMAND} -E env ${QV_TEST_ENV} ${T_ENV} ${CMAKE_CROSSCOMPILING_EMULATOR})
  set_target_properties(${T_NAME} PROPERTIES CROSSCOMPILING_EMULATOR "${T_LAUNCHER}")
  set(T_PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND T_PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(T_LOCK)
    list(APPEND T_PROPERTIES RESOURCE_LOCK ${T_LOCK})
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${T_PROPERTIES})
endfunction()

# qv_build_tool(name SOURCES ... [INCLUDES ...])
# A program that the build itself runs. A cross build compiles it with the
# build machine's own compiler, so that no target program runs at build time.
# Sets <name>_PROGRAM to what a custom command names in COMMAND and DEPENDS.
function(qv_build_tool name)
  cmake_parse_arguments(T "" "" "SOURCES;INCLUDES" ${ARGN})
  if(NOT CMAKE_CROSSCOMPILING)
    add_executable(${name} ${T_SOURCES})
    target_include_directories(${name} PRIVATE ${T_INCLUDES})
    qv_warnings(${name})
    set(${name}_PROGRAM ${name} PARENT_SCOPE)
    return()
  endif()
  find_program(QV_BUILD_MACHINE_CXX NAMES c++ g++ REQUIRED NO_CMAKE_FIND_ROOT_PATH)
  set(program ${CMAKE_CURRENT_BINARY_DIR}/${name})
  set(flags -std=c++20 -O2 -Wall -Wextra -Wno-unused-parameter)
  foreach(dir IN LISTS T_INCLUDES)
    list(APPEND flags -I${dir})
  endforeach()
  add_custom_command(OUTPUT ${program}
    COMMAND ${QV_BUILD_MACHINE_CXX} ${flags} -MD -MF ${program}.d -o ${program} ${T_SOURCES}
    DEPENDS ${T_SOURCES}
    DEPFILE ${program}.d
    COMMENT "Building ${name} for the build machine"
    VERBATIM)
  set(${name}_PROGRAM ${program} PARENT_SCOPE)
endfunction()

# A cross build writes run-on-target beside its programs: it starts a target
# program under the same emulator that runs the tests.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  set(QV_EMULATOR_WORDS "")
  foreach(word IN LISTS CMAKE_CROSSCOMPILING_EMULATOR)
    string(APPEND QV_EMULATOR_WORDS " '${word}'")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/run-on-target
    "#!/bin/sh\n# Runs a program of this cross build: run-on-target PROGRAM [ARGS...]\nexec${QV_EMULATOR_WORDS} \"$@\"\n")
  file(CHMOD ${CMAKE_BINARY_DIR}/run-on-target PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
