# Window host, ImGui back-end additions and widget kit (real windows under Xvfb).
find_package(X11 REQUIRED)
qv_add_test(NAME test_window_host
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_window_host.cpp ${CMAKE_CURRENT_LIST_DIR}/x11_helpers.cpp
  LIBS qv_window X11::X11 lodepng
  LABELS window xvfb
  ENV "QV_TEST_ARTIFACTS=${CMAKE_CURRENT_BINARY_DIR}")
qv_window_resources(test_window_host)

# Built into a folder of its own, without the resource file beside it.
qv_add_test(NAME test_window_missing_resource
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_window_missing_resource.cpp
  LIBS qv_window
  LABELS window xvfb)
set_target_properties(test_window_missing_resource PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/without_resources)

qv_add_test(NAME test_widget_kit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_widget_kit.cpp
  LIBS qv_window
  LABELS window xvfb)

qv_add_test(NAME test_backend_additions
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_backend_additions.cpp
  LIBS qv_window
  LABELS window xvfb)
