# A Debian package of the two CGI programs, built by `make package` (cpack in a build directory).
# It holds only what `cmake --install` puts in KX_CGI_BIN_DIR; the demo is never part of it.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kaelix-cgi)
set(CPACK_PACKAGE_VENDOR kaelix)
set(CPACK_PACKAGE_CONTACT "kaelix maintainers <maintainers@kaelix.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CGI programs of the kaelix bot platform's browser interface")
set(CPACK_PACKAGE_DESCRIPTION
  "session-slots streams the live slots.json of an agent session as server-sent events;
node-metrics relays a compute node's /sglang_metrics answer. Both run under any CGI web server.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
# dpkg-shlibdeps finds the libraries (libc; yyjson is linked in by `make package`); curl is
# started as a program.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS curl)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "lighttpd | apache2 | nginx")
include(CPack)
