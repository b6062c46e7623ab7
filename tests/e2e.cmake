# The served system: both programs behind a real lighttpd (deploy/lighttpd-kaelix.conf) on a free
# loopback port, with curl as the client; the demo driver; the demo page in Debian's chromium; and
# the Debian package. The suites install what they need through scripts/install-deps first.

set(KX_E2E_DIR ${CMAKE_CURRENT_SOURCE_DIR}/e2e)
set(KX_BROWSER_DIR ${CMAKE_CURRENT_SOURCE_DIR}/browser)
set(KX_INSTALL_DEPS ${PROJECT_SOURCE_DIR}/scripts/install-deps)

# Fixtures that install lighttpd, the three web servers of the deploy recipes, Chromium with
# playwright-core, and CPack's tools; apt allows one run at a time. Each carries the label of the
# suite it serves (and deps), and ctest adds it to any selection holding a test that requires it.
add_test(NAME serving_deps COMMAND ${KX_INSTALL_DEPS} --demo)
add_test(NAME servers_deps COMMAND ${KX_INSTALL_DEPS} --servers)
add_test(NAME browser_deps COMMAND ${KX_INSTALL_DEPS} --browser)
add_test(NAME package_deps COMMAND ${KX_INSTALL_DEPS} --package)
foreach(fixture serving servers browser package)
  set_tests_properties(${fixture}_deps PROPERTIES FIXTURES_SETUP kx_${fixture} RESOURCE_LOCK kx_apt TIMEOUT 900)
endforeach()
set_tests_properties(serving_deps PROPERTIES LABELS "served;deps")
set_tests_properties(servers_deps PROPERTIES LABELS "served;deps")
set_tests_properties(browser_deps PROPERTIES LABELS "browser;deps")
set_tests_properties(package_deps PROPERTIES LABELS "package;deps")

foreach(suite stream gate metrics cleanup demo_driver)
  add_test(NAME e2e_${suite} COMMAND python3 -m unittest -v test_${suite} WORKING_DIRECTORY ${KX_E2E_DIR})
  set_tests_properties(e2e_${suite} PROPERTIES
    ENVIRONMENT "KX_BIN_DIR=${CMAKE_RUNTIME_OUTPUT_DIRECTORY};${KX_PYTHON_ENV}"
    FIXTURES_REQUIRED kx_serving
    LABELS served
    TIMEOUT 120)
endforeach()

# Every deploy recipe behind its real server (lighttpd, Apache with mod_cgid, nginx with fcgiwrap).
add_test(NAME e2e_recipes COMMAND python3 -m unittest -v test_recipes WORKING_DIRECTORY ${KX_E2E_DIR})
set_tests_properties(e2e_recipes PROPERTIES
  ENVIRONMENT "KX_BIN_DIR=${CMAKE_RUNTIME_OUTPUT_DIRECTORY};${KX_PYTHON_ENV}"
  FIXTURES_REQUIRED kx_servers
  LABELS served
  TIMEOUT 180)

# The resident recipes behind lighttpd, nginx and Apache, and the systemd units of the resident
# programs (systemd-analyze verify, socket activation by systemd-socket-activate).
add_test(NAME e2e_resident COMMAND python3 -m unittest -v test_resident WORKING_DIRECTORY ${KX_E2E_DIR})
set_tests_properties(e2e_resident PROPERTIES
  ENVIRONMENT "KX_BIN_DIR=${CMAKE_RUNTIME_OUTPUT_DIRECTORY};${KX_PYTHON_ENV}"
  FIXTURES_REQUIRED kx_servers
  LABELS served
  TIMEOUT 180)

# The launchers the web servers run, kaelix-explain and kaelix-cgi-params, from their templates,
# around the built programs.
add_test(NAME e2e_tools COMMAND python3 -m unittest -v test_tools WORKING_DIRECTORY ${KX_E2E_DIR})
set_tests_properties(e2e_tools PROPERTIES
  ENVIRONMENT "KX_BIN_DIR=${CMAKE_RUNTIME_OUTPUT_DIRECTORY};${KX_PYTHON_ENV}"
  LABELS served
  TIMEOUT 60)

# The commands of docs/deploying.md (lighttpd, nginx with fcgiwrap) and docs/troubleshooting.md,
# run as written in a scratch root.
add_test(NAME e2e_docs COMMAND python3 -m unittest -v test_docs WORKING_DIRECTORY ${KX_E2E_DIR})
set_tests_properties(e2e_docs PROPERTIES
  ENVIRONMENT "KX_BIN_DIR=${CMAKE_RUNTIME_OUTPUT_DIRECTORY};${KX_PYTHON_ENV}"
  FIXTURES_REQUIRED kx_servers
  LABELS served
  TIMEOUT 120)

add_test(NAME browser_demo_page COMMAND node --test demo_page.test.mjs WORKING_DIRECTORY ${KX_BROWSER_DIR})
set_tests_properties(browser_demo_page PROPERTIES
  ENVIRONMENT "KX_BIN_DIR=${CMAKE_RUNTIME_OUTPUT_DIRECTORY};${KX_PYTHON_ENV}"
  FIXTURES_REQUIRED "kx_serving;kx_browser"
  LABELS browser
  TIMEOUT 180)

# The install test uses this build; the package test runs `make package` into a folder of its own,
# because the package links yyjson statically, then installs the package on this machine with apt
# (run as root), serves a session through lighttpd from its recipe, and removes it again.
add_test(NAME packaging COMMAND python3 -m unittest -v test_packaging WORKING_DIRECTORY ${KX_E2E_DIR})
set_tests_properties(packaging PROPERTIES
  ENVIRONMENT "KX_BUILD_DIR=${CMAKE_BINARY_DIR};KX_PACKAGE_DIR=${CMAKE_BINARY_DIR}/package;PYTHONDONTWRITEBYTECODE=1"
  FIXTURES_REQUIRED "kx_package;kx_serving"
  RESOURCE_LOCK kx_apt
  LABELS package
  TIMEOUT 600)
