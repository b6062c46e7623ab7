# session-slots: locate cost (Google Benchmark); the stream's memory and CPU are measured by
# session_slots_stream_cost.sh against the built program.
add_executable(session_slots_locate_bench ${CMAKE_CURRENT_SOURCE_DIR}/session_slots_locate_bench.cc)
target_link_libraries(session_slots_locate_bench PRIVATE session_slots_lib benchmark::benchmark)
