# Front door for people who would rather not drive CMake by hand.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build test demo package clean asan fuzz bench soak windows test-windows format-check

all: build

deps:
	scripts/install-deps

# Configuring every time is cheap once done, and mends a folder whose first configure failed.
build:
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Installs what is missing, builds, and runs every test.
test: deps
	$(MAKE) build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The whole test suite built with AddressSanitizer and UndefinedBehaviorSanitizer. ASAN_LABELS, a
# ctest label expression, keeps to some groups: CI runs ASAN_LABELS='unit|blackbox'.
ASAN_DIR ?= build-asan
ASAN_LABELS ?=
asan: deps
	cmake -S . -B $(ASAN_DIR) -DKX_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(ASAN_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS) $(if $(ASAN_LABELS),-L '$(ASAN_LABELS)')

# The layout of the C++ lines changed since FORMAT_BASE (default: the latest release tag), as
# .clang-format says (scripts/check-format).
format-check:
	FORMAT_BASE='$(FORMAT_BASE)' scripts/check-format

# Every fuzz target under libFuzzer (clang, ASan, UBSan) for FUZZ_SECONDS each.
FUZZ_SECONDS ?= 600
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run-fuzzers

# Benchmarks against their goals; writes bench/RESULTS.md and bench/latency.png.
bench: deps
	$(MAKE) build
	BUILD_DIR=$(BUILD_DIR) JOBS=$(JOBS) bench/run-benchmarks

# Load and fault runs at full length (short versions of each run in `make test`).
soak: deps
	$(MAKE) build
	BUILD_DIR=$(BUILD_DIR) tests/soak/run-soak

# Installs lighttpd if missing, builds, and serves both programs with the demo page, sessions and
# node on http://127.0.0.1:$(DEMO_PORT)/ in the foreground until Ctrl-C. DEMO_MODE=resident serves
# them in resident mode (one FastCGI process of each), cgi a program for each request.
DEMO_PORT ?= 8080
DEMO_MODE ?= cgi
demo:
	BUILD_DIR=$(BUILD_DIR) DEMO_PORT=$(DEMO_PORT) DEMO_MODE=$(DEMO_MODE) scripts/demo

# yyjson's upstream source as Debian ships it, compiled into the Windows programs and the package.
YYJSON_TARBALL = yyjson_0.10.0+ds.orig.tar.xz

# The Debian package of the two programs, built without the tests: $(PACKAGE_DIR)/kaelix-cgi_*.deb
# yyjson is linked in statically, so the package installs on a plain Debian 12.
PACKAGE_DIR ?= build-package
package:
	scripts/install-deps --package --yyjson-source $(PACKAGE_DIR)
	cmake -S . -B $(PACKAGE_DIR) -DKX_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release \
	  -DKX_YYJSON_TARBALL=$(abspath $(PACKAGE_DIR))/$(YYJSON_TARBALL) $(CMAKE_FLAGS)
	cmake --build $(PACKAGE_DIR) -j $(JOBS) --target session-slots node-metrics
	cd $(PACKAGE_DIR) && cpack

# The Windows programs, cross-built with MinGW-w64 and linked statically:
# $(WINDOWS_DIR)/bin/session-slots.exe and node-metrics.exe.
WINDOWS_DIR ?= build-windows
WINDOWS_CMAKE = cmake -S . -B $(WINDOWS_DIR) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DKX_YYJSON_TARBALL=$(abspath $(WINDOWS_DIR))/$(YYJSON_TARBALL) $(CMAKE_FLAGS)
windows:
	scripts/install-deps --windows --yyjson-source $(WINDOWS_DIR)
	$(WINDOWS_CMAKE) -DKX_BUILD_TESTS=OFF
	cmake --build $(WINDOWS_DIR) -j $(JOBS) --target session-slots node-metrics

# The unit tests and the black-box suites of both programs, cross-built and run under Wine.
# One wineserver serves the build's listing of the tests and then the whole test run, which ends it
# after the last test (tests/CMakeLists.txt); a failed build ends it too. Starting it first also
# makes a new Wine prefix before the build, outside the time limit of a test listing.
# A failed test runs once more, its first output kept in the log: under Wine a case has failed at
# once and then passed when run again (README, Windows).
test-windows:
	scripts/install-deps --windows --yyjson-source $(WINDOWS_DIR)
	$(WINDOWS_CMAKE) -DKX_BUILD_TESTS=ON
	scripts/wine-run --start-server $(WINDOWS_DIR)/wine
	cmake --build $(WINDOWS_DIR) -j $(JOBS) || { scripts/wine-run --stop-server $(WINDOWS_DIR)/wine; exit 1; }
	ctest --test-dir $(WINDOWS_DIR) --output-on-failure --repeat until-pass:2 -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR)
