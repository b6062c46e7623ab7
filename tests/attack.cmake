# The attack table: hostile input against both built programs (black-box).
add_executable(attack_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/attack_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/servers/fixture_server.cc
)
target_include_directories(attack_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/servers)
target_compile_definitions(attack_tests PRIVATE KX_TEST_SERVERS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/servers")
target_link_libraries(attack_tests PRIVATE kx_test_support yyjson::yyjson GTest::gtest_main)
add_dependencies(attack_tests session-slots node-metrics)
gtest_discover_tests(attack_tests DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 300 LABELS blackbox)
