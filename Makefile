# corvane: the two commands a new user needs are `make run` and `make test`.
.PHONY: setup setup-run setup-test build run test test-release test-asan debug clean

CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DCORVANE_WERROR=ON
endif

# What running needs (compiler, CMake, Ninja, the libraries, Stockfish), and that plus what
# the tests need (scripts/setup says which packages).
setup-run:
	@scripts/setup run
setup-test setup:
	@scripts/setup test

# The two programs, corvane and corvane-connect, in build/release.
build: setup-run
	@cmake --preset release $(CMAKE_FLAGS) >/dev/null
	@cmake --build --preset release --target corvane corvane-connect

# Serves Stockfish from the demo profiles on 127.0.0.1:5555 (management on 127.0.0.1:53350);
# `make run ARGS="..."` runs the bridge with other options instead.
ARGS ?= -profiles examples/demo.profiles
run: build
	./build/release/corvane $(ARGS)

test-release: setup-test windows
	cmake --preset release -DCORVANE_WERROR=ON >/dev/null
	cmake --build --preset release
	ctest --preset release

# The sanitizer tree (clang, AddressSanitizer and UndefinedBehaviorSanitizer) holds the tests
# and the fuzz targets, compiled once for both.
test-asan: setup-test
	cmake --preset asan -DCORVANE_WERROR=ON >/dev/null
	cmake --build --preset asan
	ctest --preset asan

# The same steps as test-release, test-asan, test-fuzz and test-package, in an order that keeps
# both processors busy (scripts/beside-tests runs the first command at the lowest priority in
# the time the second leaves idle): the Windows build beside the release build, the sanitizer
# build beside the release tests, the package beside the sanitizer tests. The fuzz targets run
# alone: each input has one second, which a busy processor can take from it.
test: setup-test
	cmake --preset release -DCORVANE_WERROR=ON >/dev/null
	scripts/beside-tests 'scripts/build-windows build/windows -DCORVANE_WERROR=ON' \
	  cmake --build --preset release
	cmake --preset asan -DCORVANE_WERROR=ON >/dev/null
	scripts/beside-tests 'cmake --build --preset asan' ctest --preset release
	scripts/beside-tests '$(MAKE) --no-print-directory package CMAKE_FLAGS=-DCORVANE_WERROR=ON' \
	  ctest --preset asan
	FUZZ_SECONDS=$(FUZZ_TEST_SECONDS) scripts/fuzz
	packaging/check-deb "$$(ls -t build/package/corvane_*.deb | head -n 1)"

# corvane-connect.exe for Windows, cross-built with mingw-w64 into build/windows (docs/CLIENTS.md);
# `make test` builds it and runs it under wine (tests/wine/run.sh).
.PHONY: windows
windows: setup-test
	scripts/build-windows build/windows -DCORVANE_WERROR=ON

debug: setup-test
	cmake --preset debug >/dev/null
	cmake --build --preset debug

clean:
	rm -rf build

# The Debian package (CPack, DEB) in build/package, from a tree configured for /usr that
# packages the release build's executables (built here when they are not yet); `make test`
# unpacks it with dpkg-deb and checks its files and maintainer scripts, and, run as root,
# installs, upgrades, removes and purges it with apt (packaging/check-deb).
.PHONY: package test-package
package: setup-run
	cmake --preset release $(CMAKE_FLAGS) >/dev/null
	cmake --build --preset release --target corvane corvane-connect
	cmake --preset release -B build/package -DCMAKE_INSTALL_PREFIX=/usr \
	  -DCORVANE_PACKAGE_BINARY=$(CURDIR)/build/release/corvane >/dev/null
	cmake --build build/package --target corvane_manpage
	cd build/package && cpack -G DEB
test-package: setup-test package
	packaging/check-deb "$$(ls -t build/package/corvane_*.deb | head -n 1)"

# The benchmark on the release build: corvane against a direct pipe and socat (docs/PERFORMANCE.md).
# `make bench BENCH_ARGS="--latency=1000"` changes the counts.
.PHONY: bench
bench: setup-test
	cmake --preset release $(CMAKE_FLAGS) >/dev/null
	cmake --build --preset release --target corvane_bench
	./build/release/corvane_bench $(BENCH_ARGS)

# Fuzzing with clang's libFuzzer (the sanitizer tree build/asan, build preset fuzz): `make fuzz` runs every target for
# FUZZ_SECONDS; `make test` runs each for FUZZ_TEST_SECONDS. See scripts/fuzz.
.PHONY: fuzz test-fuzz
FUZZ_SECONDS ?= 300
FUZZ_TEST_SECONDS ?= 30
fuzz: setup-test
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz
test-fuzz: setup-test
	FUZZ_SECONDS=$(FUZZ_TEST_SECONDS) scripts/fuzz

# The soak on the release build: SOAK_SESSIONS sessions against the real executable
# (`make test` runs a short one of 300 sessions as part of the test suite).
.PHONY: soak
SOAK_SESSIONS ?= 10000
soak: setup-test
	cmake --preset release >/dev/null
	cmake --build --preset release --target corvane_tests
	CORVANE_SOAK_SESSIONS=$(SOAK_SESSIONS) ./build/release/corvane_tests --gtest_filter='Soak.*'

# The randomised session test on the release build for RANDOM_SECONDS with seed RANDOM_SEED
# (`make test` runs it for 15 s with a fixed seed).
.PHONY: random
RANDOM_SECONDS ?= 300
RANDOM_SEED ?= $(shell date +%s)
random: setup-test
	cmake --preset release >/dev/null
	cmake --build --preset release --target corvane_tests
	CORVANE_RANDOM_SEED=$(RANDOM_SEED) CORVANE_RANDOM_SECONDS=$(RANDOM_SECONDS) \
	  ./build/release/corvane_tests --gtest_filter='RandomSessions.*'
