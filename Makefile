# Quorvia: the quick start is `make run` and `make test`.
PRESET ?= $(if $(CI),ci,release)
BUILD_DIR := build/$(PRESET)

.PHONY: all deps deps-test program build run cluster test test-unit test-browser test-fleet test-scripts test-asan test-tsan fuzz fuzz-ci soak soak-ci bench bench-cluster bench-flood package test-package image test-deploy format check-format tidy clean

all: build

# Each target installs only what it needs (scripts/install-deps.sets lists
# the sets).
deps:
	@scripts/install-deps build

deps-test:
	@scripts/install-deps test

# The programs alone: a fresh tree is configured without the tests and
# benchmarks, whose libraries `make run` does not install; a tree configured
# with them keeps them.
program:
	@scripts/install-deps run
	@cmake --preset $(PRESET) $(if $(wildcard $(BUILD_DIR)/CMakeCache.txt),,-DQUORVIA_BUILD_TESTS=OFF -DQUORVIA_BUILD_BENCH=OFF) >/dev/null
	@cmake --build --preset $(PRESET)

build: deps
	@cmake --preset $(PRESET) -DQUORVIA_BUILD_TESTS=ON -DQUORVIA_BUILD_BENCH=ON >/dev/null
	@cmake --build --preset $(PRESET)

# exec: a SIGTERM to make, which make hands to its recipe, reaches the script
# itself rather than a shell in between.
run: program
	@exec scripts/run-demo $(BUILD_DIR)

# Instances behind two HAProxy nodes on loopback, until Ctrl-C.
cluster: program
	@scripts/install-deps cluster
	@QUORVIA_BUILD_DIR=$(BUILD_DIR) exec scripts/run-cluster

test: deps-test build test-unit test-browser test-fleet test-scripts test-package test-deploy

test-unit: build
	ctest --preset $(PRESET)

# Browser tests: playwright-core from npm drives Debian's chromium.
test-browser: deps-test build node_modules/.package-lock.json
	QUORVIA_BUILD_DIR=$(BUILD_DIR) node tools/harness/run-tests.mjs --concurrency 4 tests/browser/

# The fleet: real instances behind real haproxy, started by the tests.
test-fleet: deps-test build
	QUORVIA_BUILD_DIR=$(BUILD_DIR) node tools/harness/run-tests.mjs --timeout 120000 tests/tools/harness/ tests/tools/edge/ tests/tools/loadtest/ tests/fleet/

# The scripts around the program: make run and make cluster end on a signal.
test-scripts: deps-test build
	QUORVIA_PRESET=$(PRESET) node tools/harness/run-tests.mjs --timeout 180000 tests/scripts/

node_modules/.package-lock.json: package.json package-lock.json
	npm ci --no-audit --no-fund

test-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan
	ctest --preset asan

# The tests that exercise threads, under ThreadSanitizer.
test-tsan: deps
	scripts/run-tsan

# libFuzzer targets (clang, ASan, UBSan): 10 minutes each by hand, 1 in CI.
fuzz:
	@scripts/install-deps fuzz
	FUZZ_SECONDS=$${FUZZ_SECONDS:-600} scripts/run-fuzz

fuzz-ci:
	@scripts/install-deps fuzz
	FUZZ_SECONDS=60 scripts/run-fuzz

# Honest presses, each checked against quorvia-calc, beside hostile traffic,
# then a SIGKILL, a taken port and a second copy: 60 s of 256 clients by
# hand, 64 clients in CI.
soak: build
	@scripts/install-deps soak
	QUORVIA_BUILD_DIR=$(BUILD_DIR) tools/loadtest/run-soak

soak-ci: build
	@scripts/install-deps soak
	QUORVIA_BUILD_DIR=$(BUILD_DIR) QUORVIA_SOAK_CLIENTS=64 QUORVIA_SOAK_SLOW=16 tools/loadtest/run-soak

# The conversions and the batch path (Google Benchmark), then the server
# against nginx on loopback and the memory of 100,000 sessions.
bench: build
	@scripts/install-deps bench
	$(BUILD_DIR)/bench/quorvia-bench
	QUORVIA_BUILD_DIR=$(BUILD_DIR) bench/run-http-bench

# Presses per second through the edge with 1, 2 and 3 instances, each on a
# core of its own, beside one instance reached directly.
bench-cluster: build
	@scripts/install-deps bench cluster
	QUORVIA_BUILD_DIR=$(BUILD_DIR) bench/run-cluster-bench

# Honest presses while one client holds idle connections past the descriptor
# limit, beside nginx under the same flood.
bench-flood: build
	@scripts/install-deps bench
	QUORVIA_BUILD_DIR=$(BUILD_DIR) bench/run-flood-bench

# The Debian packages quorvia, quorvia-desktop and quorvia-edge and their
# source package, built by dpkg-buildpackage with the programs alone, in
# build/package, which is also a flat apt repository of them.
package:
	@scripts/install-deps package
	@packaging/build-package build/package

# dpkg-buildpackage and lintian on the source and each package, then the
# three installed with apt from that repository into a fresh Debian 12 root
# under build/, registered as a service, upgraded and purged there.
test-package: deps-test package node_modules/.package-lock.json
	node tools/harness/run-tests.mjs --timeout 900000 packaging/test-package.mjs

# Container images from the packages, built without a registry:
# localhost/quorvia and localhost/quorvia-edge, tagged with the version and
# latest (deploy/containers/build-image; the Debian packages inside are
# cached in build/image/debs).
image: package
	@scripts/install-deps image
	CONTAINERS_CONF=$(CURDIR)/deploy/containers/containers.conf deploy/containers/build-image quorvia build/package/quorvia_*.deb
	CONTAINERS_CONF=$(CURDIR)/deploy/containers/containers.conf deploy/containers/build-image edge build/package/quorvia-edge_*.deb

# The manifests of deploy/kubernetes rendered and checked offline; where
# podman runs, the images built and a fleet of them played on loopback.
test-deploy: deps-test build node_modules/.package-lock.json
	@scripts/install-deps image
	@if podman info >/dev/null 2>&1; then $(MAKE) --no-print-directory image; \
	  else echo "test-deploy: podman cannot run here, so its tests are skipped"; fi
	QUORVIA_BUILD_DIR=$(BUILD_DIR) node tools/harness/run-tests.mjs --timeout 300000 tests/deploy/

format:
	@scripts/install-deps format
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

check-format:
	@scripts/install-deps format
	@git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

# clang-tidy 14 with the root .clang-tidy over our sources, as the build's
# compile_commands.json compiles them; any finding fails.
tidy: build
	@scripts/install-deps tidy
	@run-clang-tidy -p $(BUILD_DIR) -j $$(nproc) -quiet '^$(CURDIR)/(calculator|web|app|host|tests|bench|tools)/' >$(BUILD_DIR)/tidy.log 2>&1 \
	  || { grep -A3 -E 'warning:|error:' $(BUILD_DIR)/tidy.log; exit 1; }

clean:
	rm -rf build
