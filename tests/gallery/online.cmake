# The online and favourites tabs against the loopback LUT service.
qv_add_test(NAME test_tab_online
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tab_online.cpp
  LIBS qv_gallery
  LABELS gallery online
  TIMEOUT 120)
