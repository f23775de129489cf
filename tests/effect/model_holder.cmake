# The model holder and the inference loader, with the real library and the
# embedded network.
if(TARGET qv_effect AND TARGET qv_models)
  qv_add_test(NAME test_model_holder
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_model_holder.cpp
    LIBS qv_effect
    LABELS effect
    TIMEOUT 120)
endif()
