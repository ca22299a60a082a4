# The two set-up commands: `make run ARGS="-p 8388 -k secret"` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build run test bench clean

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/velkaro-server $(ARGS)

test: build
	@scripts/run-tests $(BUILD)

# Loopback tunnel benchmarks as one markdown table; QUICK=1 for a short run.
bench:
	@scripts/bench --build $(BUILD) --jobs $(JOBS) $(if $(filter 1,$(QUICK)),--quick)

clean:
	rm -rf $(BUILD)
