# Run by `cmake --install` (and so by cpack), once the install prefix is known: writes the launchers
# that the web servers run, kaelix-explain, kaelix-cgi-params, the copyright file and the Debian
# changelog, each with the paths of this install, and installs them. Its variables come from the install(CODE) of
# packaging.cmake.
set(kx_executable OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# A folder given at configure time, as the installed system sees it.
function(kx_installed_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

kx_installed_path(KX_LAUNCHER_DIR "${KX_LAUNCHER_DIR}")
kx_installed_path(kx_program_dir "${KX_PROGRAM_DIR}")
kx_installed_path(kx_doc_dir "${KX_DOC_DIR}")
set(KX_SETTINGS_FILE /etc/kaelix/cgi.env)
# The settings file's one reader, written into the launchers and into kaelix-cgi-params.
file(READ "${KX_SOURCE_DIR}/tools/kaelix-settings-reader.sh" KX_SETTINGS_READER)

foreach(KX_PROGRAM_NAME session-slots node-metrics)
  set(KX_PROGRAM "${kx_program_dir}/${KX_PROGRAM_NAME}")
  configure_file("${KX_SOURCE_DIR}/tools/kaelix-cgi-launcher.in" "${KX_WORK_DIR}/${KX_PROGRAM_NAME}" @ONLY)
  file(INSTALL "${KX_WORK_DIR}/${KX_PROGRAM_NAME}" DESTINATION "${KX_LAUNCHER_DIR}" FILE_PERMISSIONS ${kx_executable})
endforeach()
foreach(kx_tool kaelix-explain kaelix-cgi-params)
  configure_file("${KX_SOURCE_DIR}/tools/${kx_tool}.in" "${KX_WORK_DIR}/${kx_tool}" @ONLY)
  file(INSTALL "${KX_WORK_DIR}/${kx_tool}" DESTINATION "${CMAKE_INSTALL_PREFIX}/bin" FILE_PERMISSIONS ${kx_executable})
endforeach()

# The copyright file: ours, then the licence of yyjson when it is compiled in.
file(READ "${KX_SOURCE_DIR}/cmake/debian/copyright" kx_copyright)
if(KX_YYJSON_LICENSE)
  file(READ "${KX_YYJSON_LICENSE}" kx_yyjson_license)
  string(REGEX REPLACE "\n([^\n])" "\n \\1" kx_yyjson_license " ${kx_yyjson_license}")
  string(REGEX REPLACE "\n\n" "\n .\n" kx_yyjson_license "${kx_yyjson_license}")
  string(APPEND kx_copyright "\nFiles: yyjson (compiled into both programs)\n"
         "Comment: yyjson 0.10.0, Debian's upstream source tarball\nLicense: MIT\n${kx_yyjson_license}")
endif()
file(WRITE "${KX_WORK_DIR}/copyright" "${kx_copyright}")
# gzip -n: no name and no time in the header, so the same changelog gives the same bytes.
execute_process(COMMAND gzip -9 -n -c "${KX_SOURCE_DIR}/cmake/debian/changelog"
                OUTPUT_FILE "${KX_WORK_DIR}/changelog.Debian.gz" COMMAND_ERROR_IS_FATAL ANY)
file(INSTALL "${KX_WORK_DIR}/copyright" "${KX_WORK_DIR}/changelog.Debian.gz" DESTINATION "${kx_doc_dir}")
