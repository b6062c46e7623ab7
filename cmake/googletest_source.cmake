# GoogleTest for a cross build, compiled from the source that Debian's googletest package installs.
# The tests run through CMAKE_CROSSCOMPILING_EMULATOR (Wine for the Windows build).
set(KX_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's source tree")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${KX_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
