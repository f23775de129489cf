# Effect core, in process: pixel conversion, soft-light blend and engine rules
# (test_effect_numeric); the engine's changed-frame paths over a stand-in
# network (test_engine_frame_paths); the update check against a loopback HTTPS
# update server (test_update_check).
if(TARGET qv_effect)
  foreach(suite test_effect_numeric test_engine_frame_paths test_update_check)
    qv_add_test(NAME ${suite}
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/${suite}.cpp
      LIBS qv_effect
      LABELS effect)
  endforeach()
endif()
