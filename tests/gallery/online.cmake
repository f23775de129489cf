# The online and favourites tabs against the loopback LUT service.
find_package(OpenSSL REQUIRED)

qv_add_test(NAME test_tab_online
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tab_online.cpp
  LIBS qv_gallery qv_online OpenSSL::Crypto lodepng
  LABELS gallery online
  TIMEOUT 120)
