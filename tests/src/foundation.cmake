# Settings store, message box and text conversion, HTTP helpers, platform utilities.
add_executable(qv_settings_writer ${CMAKE_CURRENT_SOURCE_DIR}/settings_writer_main.cpp)
target_link_libraries(qv_settings_writer PRIVATE qv_src)
qv_warnings(qv_settings_writer)

# The suite starts the writer from its own folder and reads files back with python3.
qv_add_test(NAME test_settings_store
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_settings_store.cpp
  LIBS qv_src
  DEPENDS qv_settings_writer)

qv_add_test(NAME test_http_helpers
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_http_helpers.cpp
  LIBS qv_src)

qv_add_test(NAME test_message_box
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_message_box.cpp
  LIBS qv_src)

qv_add_test(NAME test_mac_utils
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_mac_utils.cpp
  LIBS qv_src)

qv_add_test(NAME test_worker_pool
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_worker_pool.cpp
  LIBS qv_platform)

qv_add_test(NAME test_private_temp
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_private_temp.cpp
  LIBS qv_platform)

qv_add_test(NAME test_property_list
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_property_list.cpp
  LIBS qv_platform
  DEFINITIONS "QV_PLIST_FUZZ_DIR=\"${CMAKE_CURRENT_SOURCE_DIR}/fuzz\"")
target_include_directories(test_property_list PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
