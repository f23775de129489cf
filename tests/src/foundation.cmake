qv_add_test(NAME test_http_helpers
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_http_helpers.cpp
  LIBS qv_src)
