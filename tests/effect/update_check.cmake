# The update check against a loopback HTTPS update server.
if(TARGET qv_effect)
  qv_add_test(NAME test_update_check
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_update_check.cpp
    LIBS qv_effect
    LABELS effect)
endif()
