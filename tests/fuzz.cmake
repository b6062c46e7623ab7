# The fuzz targets live in fuzz/; in this build each replays its seed corpus under ctest.
add_subdirectory(${PROJECT_SOURCE_DIR}/fuzz ${CMAKE_BINARY_DIR}/fuzz)
