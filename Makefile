# Quorvia: the quick start is `make run` and `make test`.
PRESET ?= $(if $(CI),ci,release)
BUILD_DIR := build/$(PRESET)

.PHONY: all deps build run cluster test test-unit test-browser test-fleet test-asan test-tsan fuzz fuzz-ci soak soak-ci bench bench-cluster package test-package format check-format tidy clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET)

run: build
	@scripts/run-demo $(BUILD_DIR)

# Instances behind two HAProxy nodes on loopback, until Ctrl-C.
cluster: build
	@QUORVIA_BUILD_DIR=$(BUILD_DIR) scripts/run-cluster

test: build test-unit test-browser test-fleet test-package

test-unit: build
	ctest --preset $(PRESET)

# Browser tests: playwright-core from npm drives Debian's chromium.
test-browser: build node_modules/.package-lock.json
	QUORVIA_BUILD_DIR=$(BUILD_DIR) node --test --test-concurrency=4 tests/browser/

# The fleet: real instances behind real haproxy, started by the tests.
test-fleet: build
	QUORVIA_BUILD_DIR=$(BUILD_DIR) node --test --test-timeout=120000 tests/tools/harness/ tests/tools/loadtest/ tests/fleet/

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
fuzz: deps
	FUZZ_SECONDS=$${FUZZ_SECONDS:-600} scripts/run-fuzz

fuzz-ci: deps
	FUZZ_SECONDS=60 scripts/run-fuzz

# Honest presses, each checked against quorvia-calc, beside hostile traffic,
# then a SIGKILL, a taken port and a second copy: 60 s of 256 clients by
# hand, 64 clients in CI.
soak: build
	tools/loadtest/run-soak $(BUILD_DIR)

soak-ci: build
	QUORVIA_SOAK_CLIENTS=64 QUORVIA_SOAK_SLOW=16 tools/loadtest/run-soak $(BUILD_DIR)

# The conversions and the batch path (Google Benchmark), then the server
# against nginx on loopback and the memory of 100,000 sessions.
bench: build
	$(BUILD_DIR)/bench/quorvia-bench
	bench/run-http-bench $(BUILD_DIR)

# Presses per second through the edge with 1, 2 and 3 instances, each on a
# core of its own, beside one instance reached directly.
bench-cluster: build
	bench/run-cluster-bench $(BUILD_DIR)

# The Debian package, in build/package; only the fresh one is left there.
package: build
	@rm -f build/package/*.deb
	cpack --config $(BUILD_DIR)/CPackConfig.cmake -B build/package

# Unpacks the package into a scratch folder, serves from it and checks the unit.
test-package: package
	packaging/test-package build/package/*.deb

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

check-format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

# clang-tidy 14 with the root .clang-tidy over our sources, as the build's
# compile_commands.json compiles them; any finding fails.
tidy: build
	@run-clang-tidy -p $(BUILD_DIR) -j $$(nproc) -quiet '^$(CURDIR)/(calculator|web|app|host|tests|bench|tools)/' >$(BUILD_DIR)/tidy.log 2>&1 \
	  || { grep -A3 -E 'warning:|error:' $(BUILD_DIR)/tidy.log; exit 1; }

clean:
	rm -rf build
