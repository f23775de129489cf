# The host's exit while a thread of the effect writes the settings.
if(TARGET qv_host AND TARGET ${QV_BUNDLE_NAME})
  qv_add_test(NAME test_host_exit
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_host_exit.cpp
    LIBS qv_host
    LABELS host TIMEOUT 300
    DEFINITIONS QV_TEST_BUNDLE="$<TARGET_FILE:${QV_BUNDLE_NAME}>" QV_TEST_HOST="$<TARGET_FILE:velmora-host>"
    DEPENDS ${QV_BUNDLE_NAME} velmora-host)
endif()
