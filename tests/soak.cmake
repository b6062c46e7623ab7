# Short versions of the load and fault runs of tests/soak (the full ones: `make soak`).
set(KX_SOAK ${CMAKE_CURRENT_SOURCE_DIR}/soak/soak.py)
foreach(check streams restart rewrites faults)
  add_test(NAME soak_short_${check}
    COMMAND python3 ${KX_SOAK} --bin-dir ${CMAKE_RUNTIME_OUTPUT_DIRECTORY} --short --only ${check})
  set_tests_properties(soak_short_${check} PROPERTIES
    ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1" RESOURCE_LOCK kx_soak TIMEOUT 120 LABELS soak)
endforeach()
# Only the faults check runs without lighttpd.
set_tests_properties(soak_short_streams soak_short_restart soak_short_rewrites PROPERTIES FIXTURES_REQUIRED kx_serving)

# The bot cache under 20 concurrent writers (bench/bot_cache_writers.cc), a few rounds here.
add_executable(soak_bot_cache_writers ${PROJECT_SOURCE_DIR}/bench/bot_cache_writers.cc)
target_link_libraries(soak_bot_cache_writers PRIVATE session_slots_lib)
add_test(NAME soak_short_bot_cache COMMAND soak_bot_cache_writers 20 50)
set_tests_properties(soak_short_bot_cache PROPERTIES RESOURCE_LOCK kx_soak TIMEOUT 120 LABELS soak)
