# The two set-up commands: `make run ARGS="-p 8388 -k secret"` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory

.PHONY: deps build run test sanitize bench clean

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/velkaro-server $(ARGS)

test: build
	@scripts/run-tests $(BUILD)

# The whole suite under AddressSanitizer with UndefinedBehaviorSanitizer, then ThreadSanitizer.
sanitize: deps
	@cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKARO_SANITIZE=address,undefined >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 scripts/run-tests build-asan
	@cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKARO_SANITIZE=thread >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	@TSAN_OPTIONS=halt_on_error=1 VELKARO_TEST_CORE=4 scripts/run-tests build-tsan

# Loopback tunnel benchmarks as one markdown table; QUICK=1 for a short run.
bench:
	@scripts/bench --build $(BUILD) --jobs $(JOBS) $(if $(filter 1,$(QUICK)),--quick)

clean:
	rm -rf build build-asan build-tsan
