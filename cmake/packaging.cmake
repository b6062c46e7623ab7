# The Debian package, built by `make package` (cpack in a build directory): the two CGI programs in
# KX_PROGRAM_DIR, the launchers the web servers run in KX_LAUNCHER_DIR, kaelix-explain in bin/, the
# docs (their folders kept, so the front page's links work) and the ready-to-copy web-server recipes
# in /usr/share/doc/kaelix-cgi/, and the one settings file /etc/kaelix/cgi.env as a conffile. The
# demo is never part of it.
set(KX_DOC_DIR share/doc/kaelix-cgi)
install(FILES README.md ARCHITECTURE.md CONTRIBUTING.md DESTINATION ${KX_DOC_DIR})
install(DIRECTORY docs DESTINATION ${KX_DOC_DIR})
install(DIRECTORY deploy/ DESTINATION ${KX_DOC_DIR}/examples)
# The settings go to /etc/kaelix whatever the prefix (under DESTDIR when set), and only when missing
# (file(INSTALL) puts DESTDIR before it): an operator's edited copy is never overwritten by a later
# install. The launchers, kaelix-explain, the copyright file and the Debian changelog are written at
# install time, when the prefix is known.
install(CODE "
  set(kx_settings \"\$ENV{DESTDIR}/etc/kaelix/cgi.env\")
  if(NOT EXISTS \"\${kx_settings}\")
    file(INSTALL \"${PROJECT_SOURCE_DIR}/deploy/cgi.env\" DESTINATION /etc/kaelix)
  endif()
  set(KX_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  set(KX_WORK_DIR \"${CMAKE_CURRENT_BINARY_DIR}/install-tools\")
  set(KX_LAUNCHER_DIR \"${KX_LAUNCHER_DIR}\")
  set(KX_PROGRAM_DIR \"${KX_PROGRAM_DIR}\")
  set(KX_DOC_DIR \"${KX_DOC_DIR}\")
  set(KX_VERSION \"${PROJECT_VERSION}\")
  set(KX_YYJSON_LICENSE \"${KX_YYJSON_LICENSE}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/install_tools.cmake\")")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kaelix-cgi)
set(CPACK_PACKAGE_VENDOR kaelix)
set(CPACK_PACKAGE_CONTACT "kaelix maintainers <maintainers@kaelix.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CGI programs of the kaelix bot platform's browser interface")
set(CPACK_PACKAGE_DESCRIPTION
  "session-slots streams the live slots.json of an agent session as server-sent
events; node-metrics relays a compute node's /sglang_metrics answer. Both run
under any CGI web server; kaelix-explain shows how a request finds either.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installing into a staging DESTDIR lets /etc/kaelix land in the package.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# dpkg-shlibdeps finds the libraries (libc; yyjson is linked in by `make package`); curl is
# started as a program.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS curl)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "lighttpd | apache2 | nginx, apache2-utils")
include(CPack)
