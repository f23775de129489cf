# 3D-LUT kernels: OpenCL on PoCL, the Metal kernel through its stand-in, and
# the CPU path. PoCL keeps its compiled kernels under the build tree; one
# case at a time builds them there, so no case reads a kernel another is
# still writing.
set(QV_LUTKERNEL_TEST_ENV "POCL_CACHE_DIR=${CMAKE_BINARY_DIR}/pocl-cache")
qv_add_test(NAME test_lutkernels
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_lutkernels.cpp
  LIBS qv_lutkernels
  LABELS opencl
  ENV ${QV_LUTKERNEL_TEST_ENV}
  LOCK pocl-cache)
# The same library on a machine without any OpenCL platform.
qv_add_test(NAME test_lutkernels_nodevice
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_lutkernels_nodevice.cpp
  LIBS qv_lutkernels
  LABELS opencl
  ENV ${QV_LUTKERNEL_TEST_ENV} "OCL_ICD_VENDORS=${CMAKE_BINARY_DIR}/no-opencl-vendors"
  LOCK pocl-cache)
