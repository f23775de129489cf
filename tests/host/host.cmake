find_package(ZLIB REQUIRED)  # the tests put PNG files together chunk by chunk

# The host stand-in with the real effect bundle: in process (its core) and
# as a program.
if(TARGET qv_host AND TARGET ${QV_BUNDLE_NAME})
  set(QV_HOST_TEST_DEFS
    QV_TEST_BUNDLE="$<TARGET_FILE:${QV_BUNDLE_NAME}>"
    QV_TEST_HOST="$<TARGET_FILE:velmora-host>")

  qv_add_test(NAME test_host_bundle
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_host_bundle.cpp
    LIBS qv_host
    LABELS host TIMEOUT 600
    DEFINITIONS ${QV_HOST_TEST_DEFS}
    DEPENDS ${QV_BUNDLE_NAME} velmora-host)
  target_link_options(test_host_bundle PRIVATE ${QV_HOST_EXPORTS})

  qv_add_test(NAME test_host_cli
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_host_cli.cpp
    LIBS qv_host lodepng ZLIB::ZLIB
    LABELS host TIMEOUT 600
    DEFINITIONS ${QV_HOST_TEST_DEFS}
    DEPENDS ${QV_BUNDLE_NAME} velmora-host)

  qv_add_test(NAME test_host_tmpdir
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_host_tmpdir.cpp
    LIBS qv_host
    LABELS host TIMEOUT 600
    DEFINITIONS ${QV_HOST_TEST_DEFS}
    DEPENDS ${QV_BUNDLE_NAME} velmora-host)
endif()

# The frame pipeline with stand-in stages, and PNG files against another
# PNG library.
if(TARGET qv_host)
  qv_add_test(NAME test_frame_pipeline
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_frame_pipeline.cpp
    LIBS qv_host
    LABELS host)
  qv_add_test(NAME test_shown_name
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_shown_name.cpp
    LIBS qv_host
    LABELS host)
  qv_add_test(NAME test_png_io
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_png_io.cpp
    LIBS qv_host lodepng ZLIB::ZLIB
    LABELS host)
endif()
