# The online-service client: text services, endpoint directory, LUT-service requests.
# (OpenSSL, for the reference signatures, comes with qv_testsupport.)
qv_add_test(NAME test_online_text
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_online_text.cpp
  LIBS qv_online
  LABELS online)

qv_add_test(NAME test_online_client
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_online_client.cpp
  LIBS qv_online lodepng
  LABELS online)

qv_add_test(NAME test_online_requests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_online_requests.cpp
  LIBS qv_online lodepng
  LABELS online
  TIMEOUT 120)
