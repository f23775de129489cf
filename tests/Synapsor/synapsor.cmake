# The inference library: image type and utilities, context, tiled paths and
# the flat interface, each against back ends of the tests' own.
# Allocation failures are part of what is tested: let the sanitizer's
# allocator report them as a null result instead of aborting.
set(QV_SYNAPSOR_ENV "")
foreach(entry IN LISTS QV_TEST_ENV)
  if(entry MATCHES "^(ASAN|TSAN)_OPTIONS=")
    list(APPEND QV_SYNAPSOR_ENV "${entry}:allocator_may_return_null=1")
  endif()
endforeach()

qv_add_test(NAME synapsor_image_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_image_template.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/test_image_utils.cpp
  LIBS qv_synapsor
  LABELS synapsor
  ENV ${QV_SYNAPSOR_ENV})

qv_add_test(NAME synapsor_context_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_synapsor_context.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/test_flat_interface.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/test_tiles_8bit.cpp
  LIBS qv_synapsor
  LABELS synapsor
  ENV ${QV_SYNAPSOR_ENV})

qv_add_test(NAME synapsor_tiles_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_tiles_float.cpp
  LIBS qv_synapsor
  LABELS synapsor
  TIMEOUT 600
  ENV ${QV_SYNAPSOR_ENV})
