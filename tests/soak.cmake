# Short versions of the load and fault runs of tests/soak (the full ones: `make soak`). All carry the
# soak label; the four through a web server are also served (the resident one, 300 streams for
# 30 s through nginx, needs the servers' packages), the two without one blackbox.
set(KX_SOAK ${CMAKE_CURRENT_SOURCE_DIR}/soak/soak.py)
foreach(check streams restart rewrites resident faults)
  add_test(NAME soak_short_${check}
    COMMAND python3 ${KX_SOAK} --bin-dir ${CMAKE_RUNTIME_OUTPUT_DIRECTORY} --short --only ${check})
  set_tests_properties(soak_short_${check} PROPERTIES
    ENVIRONMENT "${KX_PYTHON_ENV}" RESOURCE_LOCK kx_soak TIMEOUT 120)
endforeach()
set_tests_properties(soak_short_streams soak_short_restart soak_short_rewrites PROPERTIES
  FIXTURES_REQUIRED kx_serving LABELS "served;soak")
set_tests_properties(soak_short_resident PROPERTIES FIXTURES_REQUIRED "kx_serving;kx_servers" LABELS "served;soak")
set_tests_properties(soak_short_faults PROPERTIES LABELS "blackbox;soak")

# The bot cache under 20 concurrent writers (bench/bot_cache_writers.cc), a few rounds here.
add_executable(soak_bot_cache_writers ${PROJECT_SOURCE_DIR}/bench/bot_cache_writers.cc)
target_link_libraries(soak_bot_cache_writers PRIVATE session_slots_lib)
add_test(NAME soak_short_bot_cache COMMAND soak_bot_cache_writers 20 50)
set_tests_properties(soak_short_bot_cache PROPERTIES RESOURCE_LOCK kx_soak TIMEOUT 120 LABELS "blackbox;soak")
