# Effect core: pixel conversion, soft-light blend and engine rules, in process.
if(TARGET qv_effect)
  qv_add_test(NAME test_effect_numeric
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_effect_numeric.cpp
    LIBS qv_effect
    LABELS effect)
endif()
