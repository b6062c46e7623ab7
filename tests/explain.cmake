# Black-box runs of both programs' command line and explain mode, each explain scenario also run
# as a request.
add_executable(explain_blackbox_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/explain_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/command_line_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/servers/fixture_server.cc
)
target_include_directories(explain_blackbox_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/servers)
target_compile_definitions(explain_blackbox_tests PRIVATE KX_TEST_SERVERS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/servers"
  KX_TEST_VERSION="${PROJECT_VERSION}")
target_link_libraries(explain_blackbox_tests PRIVATE kx_explain_support GTest::gtest_main)
add_dependencies(explain_blackbox_tests session-slots node-metrics)
# Command lines (command_line_test.cc) are the same on both fronts.
kx_blackbox_tests(explain_blackbox_tests TIMEOUT 120 FASTCGI_FILTER -CommandLine.*)
