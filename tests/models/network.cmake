# The embedded portrait network through the back end and the tiled inference.
qv_add_test(NAME test_model_network SOURCES test_portrait_network.cpp
            LIBS qv_synapsor qv_models qv_coreml TIMEOUT 300)
