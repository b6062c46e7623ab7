# Black-box runs of the built session-slots program.
add_executable(session_slots_blackbox_tests ${CMAKE_CURRENT_SOURCE_DIR}/session_slots_blackbox_test.cc)
target_link_libraries(session_slots_blackbox_tests PRIVATE kx_explain_support GTest::gtest_main)
add_dependencies(session_slots_blackbox_tests session-slots)
gtest_discover_tests(session_slots_blackbox_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 60 LABELS blackbox)
