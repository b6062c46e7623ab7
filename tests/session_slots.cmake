# Black-box runs of the built session-slots program.
add_executable(session_slots_blackbox_tests ${CMAKE_CURRENT_SOURCE_DIR}/session_slots_blackbox_test.cc)
target_link_libraries(session_slots_blackbox_tests PRIVATE kx_explain_support GTest::gtest_main)
add_dependencies(session_slots_blackbox_tests session-slots)
kx_blackbox_tests(session_slots_blackbox_tests TIMEOUT 60)

# How the stream follows the session's place through links, folders further up and mounts, and
# what that costs it: POSIX only.
if(NOT WIN32)
  add_executable(session_slots_relocation_tests ${CMAKE_CURRENT_SOURCE_DIR}/session_slots_relocation_test.cc)
  target_link_libraries(session_slots_relocation_tests PRIVATE kx_test_support GTest::gtest_main)
  add_dependencies(session_slots_relocation_tests session-slots)
  kx_blackbox_tests(session_slots_relocation_tests TIMEOUT 60)

  # Many requests at once on one resident process: the FastCGI front only.
  add_executable(resident_front_tests ${CMAKE_CURRENT_SOURCE_DIR}/resident_front_test.cc)
  target_link_libraries(resident_front_tests PRIVATE kx_test_support GTest::gtest_main)
  add_dependencies(resident_front_tests session-slots)
  gtest_discover_tests(resident_front_tests DISCOVERY_TIMEOUT 30 TEST_PREFIX fastcgi.
    PROPERTIES TIMEOUT 60 LABELS blackbox)
endif()

# A ping test runs one stream with a wall clock that steps back; the Windows build has no preloading.
if(WIN32)
  target_compile_definitions(session_slots_blackbox_tests PRIVATE KX_WALL_CLOCK_BACK="")
else()
  add_library(kx_wall_clock_back MODULE ${CMAKE_CURRENT_SOURCE_DIR}/support/wall_clock_back.cc)
  target_link_libraries(kx_wall_clock_back PRIVATE ${CMAKE_DL_LIBS})
  target_compile_definitions(session_slots_blackbox_tests PRIVATE KX_WALL_CLOCK_BACK="$<TARGET_FILE:kx_wall_clock_back>")
  add_dependencies(session_slots_blackbox_tests kx_wall_clock_back)
endif()
