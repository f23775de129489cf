# The online and favourites tabs against the loopback LUT service.
qv_add_test(NAME test_tab_online
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tab_online.cpp
  LIBS qv_gallery
  LABELS gallery online
  TIMEOUT 120)

# Hostile answers from the service, each in a child process (zlib makes the
# hostile PNGs).
find_package(ZLIB REQUIRED)
qv_add_test(NAME test_online_hostile
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_online_hostile.cpp
  LIBS qv_gallery ZLIB::ZLIB
  LABELS gallery online
  TIMEOUT 300)
