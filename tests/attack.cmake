# The attack table: hostile input against both built programs (black-box).
add_executable(attack_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/attack_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/servers/fixture_server.cc
)
target_include_directories(attack_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/servers)
target_compile_definitions(attack_tests PRIVATE KX_TEST_SERVERS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/servers")
target_link_libraries(attack_tests PRIVATE kx_test_support yyjson::yyjson GTest::gtest_main)
add_dependencies(attack_tests session-slots node-metrics)
kx_blackbox_tests(attack_tests TIMEOUT 300)

# Local and supply-side attacks: hostile files, folders, tools and nodes in place around the
# built programs. A preloaded allocator that fails on demand stands in for exhausted memory.
add_library(kx_failing_alloc MODULE ${CMAKE_CURRENT_SOURCE_DIR}/support/failing_alloc.cc)
add_executable(hardening_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/hardening_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/servers/fixture_server.cc
)
target_include_directories(hardening_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/servers)
target_compile_definitions(hardening_tests PRIVATE
  KX_TEST_SERVERS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/servers"
  KX_FAILING_ALLOC="$<TARGET_FILE:kx_failing_alloc>")
target_link_libraries(hardening_tests PRIVATE kx_test_support yyjson::yyjson GTest::gtest_main)
add_dependencies(hardening_tests session-slots node-metrics kx_failing_alloc)
kx_blackbox_tests(hardening_tests TIMEOUT 120)
