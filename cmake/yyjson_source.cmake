# yyjson compiled from Debian's upstream source tarball (KX_YYJSON_TARBALL, fetched and checked by
# `scripts/install-deps --yyjson-source DIR`) as a static library, so that the Debian package needs
# no yyjson of Debian 13 on the target.
enable_language(C)
if(NOT EXISTS "${KX_YYJSON_TARBALL}")
  message(FATAL_ERROR "KX_YYJSON_TARBALL names no file: ${KX_YYJSON_TARBALL}")
endif()
set(kx_yyjson_dir "${CMAKE_BINARY_DIR}/yyjson-source")
file(SHA256 "${KX_YYJSON_TARBALL}" kx_yyjson_sum)
if(NOT EXISTS "${kx_yyjson_dir}/${kx_yyjson_sum}")
  file(REMOVE_RECURSE "${kx_yyjson_dir}")
  file(ARCHIVE_EXTRACT INPUT "${KX_YYJSON_TARBALL}" DESTINATION "${kx_yyjson_dir}")
  file(TOUCH "${kx_yyjson_dir}/${kx_yyjson_sum}")
endif()
file(GLOB kx_yyjson_c "${kx_yyjson_dir}/*/src/yyjson.c")
if(NOT kx_yyjson_c)
  message(FATAL_ERROR "${KX_YYJSON_TARBALL} holds no src/yyjson.c")
endif()
get_filename_component(kx_yyjson_src "${kx_yyjson_c}" DIRECTORY)
# Its licence goes into the copyright file of what `cmake --install` puts in place.
get_filename_component(KX_YYJSON_LICENSE "${kx_yyjson_src}/../LICENSE" ABSOLUTE)

add_library(kx_yyjson STATIC "${kx_yyjson_c}")
target_include_directories(kx_yyjson SYSTEM PUBLIC "${kx_yyjson_src}")
# Someone else's code: our warning flags are not its house rules.
target_compile_options(kx_yyjson PRIVATE -w)
set_target_properties(kx_yyjson PROPERTIES C_STANDARD 99 POSITION_INDEPENDENT_CODE ON)
add_library(yyjson::yyjson ALIAS kx_yyjson)
