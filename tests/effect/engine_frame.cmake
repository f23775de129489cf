# Engine changed-frame paths over a stand-in network.
if(TARGET qv_effect)
  qv_add_test(NAME test_engine_frame_paths
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_engine_frame_paths.cpp
    LIBS qv_effect
    LABELS effect)
endif()
