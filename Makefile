# The two set-up commands: `make run ARGS="-c quickstart.json"` (see README) and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory

PREFIX ?= /usr/local
# OFF builds the server without the test and benchmark libraries (run, install, package).
TESTS ?= ON

.PHONY: deps configure build run test test-busy-poll bench sanitize fuzz clean install package

deps:
	@scripts/install-deps $(if $(filter OFF,$(TESTS)),--no-tests)

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DVELKARO_TESTS=$(TESTS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Builds the server alone, then starts it.
run: TESTS = OFF
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target velkaro-server
	@$(BUILD)/velkaro-server $(ARGS)

test: build
	@scripts/run-tests $(BUILD)

# The end-to-end tests that tunnel bytes, again on a server whose I/O threads poll on for 200 µs
# after each event (busy_poll_us).
test-busy-poll: build
	@VELKARO_TEST_BUSY_POLL_US=200 scripts/run-tests $(BUILD) -L e2e -R '^(Methods/)?Tunnel'

# The binaries, man pages, systemd units, sysusers.d and tmpfiles.d entries and example
# configuration under PREFIX (DESTDIR honoured);
# a configuration already there is kept.
install: TESTS = OFF
install: configure
	@cmake --build $(BUILD) -j $(JOBS) --target velkaro-server velkaro-check velkaro-client velkaro-dist
	@cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package, in $(BUILD)/package.
package: TESTS = OFF
package: configure
	@cmake --build $(BUILD) -j $(JOBS) --target velkaro-server velkaro-check velkaro-client velkaro-dist
	@cd $(BUILD) && cpack -B package

# Loopback tunnel benchmarks as one markdown table with the targets; QUICK=1 for a short run.
# MODE=rounds: connection rate and round trips as ratios to haproxy taken within each round;
# MODE=counts: system calls and instructions per connection and per round trip.
bench: build
	@scripts/install-deps haproxy nginx libnginx-mod-stream $(if $(filter counts,$(MODE)),strace valgrind)
	@scripts/bench --build $(BUILD) $(if $(filter 1,$(QUICK)),--quick) $(if $(MODE),--mode $(MODE))

# The suite under AddressSanitizer with UndefinedBehaviorSanitizer: that build's unit tests, and
# the release build's end-to-end tests on that build's server and client (the corpus replays
# under both are the fuzz targets' first pass, `make fuzz`).
# Then the end-to-end tests again on a ThreadSanitizer server at four I/O threads, and client:
# the threads that run at once are theirs. A report of any process, a server child included,
# fails the run (scripts/run-sanitized). Line tables only give every report its file and line at
# a fraction of the build time of -g. At -O1 the optimiser spends most of the build on the checks
# UndefinedBehaviorSanitizer adds, so that build is -O0: 60 % of the build time for 1.5 times
# the test time. ThreadSanitizer's own slowdown wants -O1. Benchmarks are not built.
SANITIZE_CMAKE = -DCMAKE_BUILD_TYPE=RelWithDebInfo
sanitize: build
	@cmake -S . -B build-asan $(SANITIZE_CMAKE) -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1 -DNDEBUG" \
	  -DVELKARO_SANITIZE=address,undefined >/dev/null
	@cmake --build build-asan -j $(JOBS) --target velkaro-tests velkaro-exceptions-tests velkaro-server \
	  velkaro-client
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  scripts/run-sanitized build-asan $(BUILD)
	@cmake -S . -B build-tsan $(SANITIZE_CMAKE) -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
	  -DVELKARO_SANITIZE=thread -DVELKARO_TESTS=OFF >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target velkaro-server velkaro-client
	@TSAN_OPTIONS=halt_on_error=1 VELKARO_TEST_CORE=4 scripts/run-sanitized build-tsan $(BUILD)

# Each fuzz target for SECONDS seconds, built with clang and libFuzzer into build-fuzz, with the
# sanitizer builds' line tables.
SECONDS ?= 30
fuzz:
	@scripts/install-deps clang libclang-rt-14-dev
	@cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DVELKARO_FUZZ=ON >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target request_fuzz config_fuzz flags_fuzz conn_fuzz \
	  replayfile_fuzz replayjournal_fuzz proxyheader_fuzz socks5_fuzz datagram_fuzz socksudp_fuzz \
	  metricsrequest_fuzz
	@fuzz/run build-fuzz $(SECONDS)

clean:
	rm -rf build build-asan build-tsan build-fuzz
