# The model back end and the CoreML runner, over small fixture networks.
if(NOT DEFINED QV_MODEL_PYTHON)
  set(QV_MODEL_PYTHON /usr/bin/python3)
endif()
set(QV_TEST_MODEL_DIR ${CMAKE_CURRENT_BINARY_DIR}/model_fixtures)
set(QV_TEST_MODEL_SCRIPT ${CMAKE_SOURCE_DIR}/tests/models/make_test_models.py)
add_custom_command(
  OUTPUT ${QV_TEST_MODEL_DIR}/red_8x8.onnx
  COMMAND ${QV_MODEL_PYTHON} ${QV_TEST_MODEL_SCRIPT} ${QV_TEST_MODEL_DIR}
  DEPENDS ${QV_TEST_MODEL_SCRIPT}
  COMMENT "Generating the test networks"
  VERBATIM)
add_custom_target(qv_test_model_fixtures DEPENDS ${QV_TEST_MODEL_DIR}/red_8x8.onnx)

# Loads a network in a process of its own, so that a suite can run it as
# another user.
add_executable(qv_model_loader ${CMAKE_CURRENT_SOURCE_DIR}/model_loader_main.cpp)
target_link_libraries(qv_model_loader PRIVATE qv_synapsor)
qv_warnings(qv_model_loader)

foreach(suite test_model_runner test_model_backend)
  qv_add_test(NAME ${suite} SOURCES ${suite}.cpp LIBS qv_synapsor TIMEOUT 120
    DEFINITIONS QV_TEST_MODEL_DIR="${QV_TEST_MODEL_DIR}"
    DEPENDS qv_test_model_fixtures qv_model_loader)
endforeach()
