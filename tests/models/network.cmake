# The embedded portrait network through the back end and the tiled inference.
qv_add_test(NAME test_model_network SOURCES test_portrait_network.cpp
            LIBS qv_synapsor qv_models qv_coreml TIMEOUT 300)
# Its masks against the ones recorded from the network it replaced.
qv_add_test(NAME test_mask_agreement SOURCES test_mask_agreement.cpp
            LIBS qv_synapsor qv_models qv_coreml lodepng TIMEOUT 300
            DEFINITIONS QV_MODEL_FIXTURE_DIR="${CMAKE_CURRENT_LIST_DIR}/fixtures")
