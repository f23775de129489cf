# Patch cutting on several threads.
if(TARGET qv_synapsor)
  qv_add_test(NAME test_cut_patch_threads
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_cut_patch_threads.cpp
    LIBS qv_synapsor
    LABELS synapsor)
endif()
