# Black-box suite of node-metrics: the built program against loopback HTTP servers
# (servers/fixture_server.py), the real curl and a fake hostbook tool.
add_executable(node_metrics_blackbox_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/node_metrics_blackbox_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/servers/fixture_server.cc
)
target_include_directories(node_metrics_blackbox_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/servers)
target_compile_definitions(node_metrics_blackbox_tests PRIVATE
  KX_TEST_SERVERS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/servers")
target_link_libraries(node_metrics_blackbox_tests PRIVATE kx_explain_support GTest::gtest_main)
add_dependencies(node_metrics_blackbox_tests node-metrics)
kx_blackbox_tests(node_metrics_blackbox_tests)

# node-metrics --fastcgi: the resident mode answers as the CGI runs do (Linux only).
if(NOT WIN32)
  add_executable(node_metrics_resident_tests
    ${CMAKE_CURRENT_SOURCE_DIR}/node_metrics_resident_test.cc
    ${CMAKE_CURRENT_SOURCE_DIR}/servers/fixture_server.cc
  )
  target_include_directories(node_metrics_resident_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/servers)
  target_compile_definitions(node_metrics_resident_tests PRIVATE KX_TEST_SERVERS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/servers")
  target_link_libraries(node_metrics_resident_tests PRIVATE kx_test_support yyjson::yyjson GTest::gtest_main)
  add_dependencies(node_metrics_resident_tests node-metrics)
  gtest_discover_tests(node_metrics_resident_tests DISCOVERY_TIMEOUT 30 PROPERTIES LABELS blackbox)
endif()
