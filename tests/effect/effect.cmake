# Effect core, in process: pixel conversion, soft-light blend and engine rules
# (test_effect_numeric); the engine's changed-frame paths over a stand-in
# network (test_engine_frame_paths); the render task through the entry point
# with a host of its own (test_render_task); the update check against a
# loopback HTTPS update server (test_update_check).
if(TARGET qv_effect)
  foreach(suite test_effect_numeric test_engine_frame_paths test_render_task test_update_check)
    qv_add_test(NAME ${suite}
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/${suite}.cpp
      LIBS qv_effect
      LABELS effect)
  endforeach()
endif()

# The bundle through the host stand-in, in process, on float frames with the
# real network (test_effect_through_host).
if(TARGET qv_host AND TARGET ${QV_BUNDLE_NAME})
  qv_add_test(NAME test_effect_through_host
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_effect_through_host.cpp
    LIBS qv_host
    LABELS effect TIMEOUT 600
    DEFINITIONS QV_TEST_BUNDLE="$<TARGET_FILE:${QV_BUNDLE_NAME}>"
    DEPENDS ${QV_BUNDLE_NAME})
  target_include_directories(test_effect_through_host PRIVATE ${CMAKE_SOURCE_DIR}/tests/models)
  target_link_options(test_effect_through_host PRIVATE ${QV_HOST_EXPORTS})
endif()
