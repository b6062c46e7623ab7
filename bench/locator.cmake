# Locator stages: fast-stage and scan cost (Google Benchmark), and the bot cache under 20
# concurrent writers for 1000 rounds (prints PASS or FAIL; exit status 1 on a fault).
add_executable(locator_stages_bench ${CMAKE_CURRENT_SOURCE_DIR}/locator_stages_bench.cc)
target_link_libraries(locator_stages_bench PRIVATE session_slots_lib benchmark::benchmark)
add_executable(bot_cache_writers ${CMAKE_CURRENT_SOURCE_DIR}/bot_cache_writers.cc)
target_link_libraries(bot_cache_writers PRIVATE session_slots_lib)
