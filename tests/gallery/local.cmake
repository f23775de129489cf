# Gallery list entries, the local tab and the presets tab, on real folders in
# a temporary HOME (and a password database entry of the test's choosing).
qv_add_test(NAME test_gallery_local
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_list_item.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_tab_local.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_tab_home.cpp
          ${CMAKE_CURRENT_LIST_DIR}/password_home.cpp
  LIBS qv_gallery
  LABELS gallery)
