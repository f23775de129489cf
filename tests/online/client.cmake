# The online-service client: text services, endpoint directory, LUT-service requests.
find_package(OpenSSL REQUIRED)

qv_add_test(NAME test_online_text
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_online_text.cpp
  LIBS qv_online OpenSSL::Crypto
  LABELS online)

qv_add_test(NAME test_online_client
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_online_client.cpp
  LIBS qv_online OpenSSL::Crypto lodepng
  LABELS online)

qv_add_test(NAME test_online_requests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_online_requests.cpp
  LIBS qv_online OpenSSL::Crypto lodepng
  LABELS online
  TIMEOUT 120)
