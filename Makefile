# Front door of the build: installs what is missing, configures and builds
# with CMake and Ninja, runs the program or the tests.
#
#   make run ARGS='...'   build and run plix with ARGS
#   make test             build and run every test, normal and sanitized
#   make test-tsan        build with ThreadSanitizer, run the threaded tests
#   make bench            build and run the benchmarks

BUILD_DIR ?= build
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
FUZZ_DIR ?= build-fuzz
# How long each fuzz target runs within `make test`.
FUZZ_SECONDS ?= 20
JOBS ?= $(shell nproc)
# Without ARGS, fetch this README through a file:// URL. (Expanded here:
# `make run` takes ARGS's text as it stands.)
ifeq ($(origin ARGS),undefined)
ARGS := file://$(CURDIR)/README.md
endif

BUILD_PACKAGES := cmake ninja-build g++ pkg-config libssl-dev libgtest-dev \
  libnghttp2-dev libc-ares-dev zlib1g-dev libbrotli-dev libzstd-dev
TEST_PACKAGES := $(BUILD_PACKAGES) python3-pytest nginx-light clang libclang-rt-14-dev \
  openssl tinyproxy dante-server tftpd-hpa vsftpd zsh man-db groff-base \
  dictd dictfmt python3-brotli python3-zstandard wget wget2 aria2 \
  dnsmasq nghttp2-server nghttp2-client python3-h2 strace
# What `make bench` needs besides the build: the servers, the peers and the
# reference load generator, and strace for the system-call counts.
BENCH_PACKAGES := $(BUILD_PACKAGES) nginx-light aria2 wget wget2 dnsmasq wrk strace \
  nghttp2-client openssl
ENSURE := .ci/ensure-packages

.PHONY: all build build-asan run test test-normal test-asan test-tsan fuzz bench clean \
  deps deps-test

all: build

deps:
	@$(ENSURE) $(BUILD_PACKAGES)

deps-test:
	@$(ENSURE) $(TEST_PACKAGES)

# Configure output goes to a log and is shown only when configuring fails.
$(BUILD_DIR)/build.ninja:
	@mkdir -p $(BUILD_DIR)
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  > $(BUILD_DIR)/configure.log 2>&1 || { cat $(BUILD_DIR)/configure.log; exit 1; }

$(ASAN_DIR)/build.ninja:
	@mkdir -p $(ASAN_DIR)
	@cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPLIX_SANITIZE=ON \
	  > $(ASAN_DIR)/configure.log 2>&1 || { cat $(ASAN_DIR)/configure.log; exit 1; }

$(TSAN_DIR)/build.ninja:
	@mkdir -p $(TSAN_DIR)
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLIX_TSAN=ON \
	  > $(TSAN_DIR)/configure.log 2>&1 || { cat $(TSAN_DIR)/configure.log; exit 1; }

build: deps $(BUILD_DIR)/build.ninja
	@ninja -C $(BUILD_DIR) -j $(JOBS) > $(BUILD_DIR)/last-build.log 2>&1 || \
	  { cat $(BUILD_DIR)/last-build.log; exit 1; }

build-asan: deps $(ASAN_DIR)/build.ninja
	@ninja -C $(ASAN_DIR) -j $(JOBS) > $(ASAN_DIR)/last-build.log 2>&1 || \
	  { cat $(ASAN_DIR)/last-build.log; exit 1; }

# ARGS reaches plix as written: split into words as a shell would (quotes
# group, backslashes escape) but with no expansion of $, ` or patterns, so
# `make run ARGS='-w "%{http_code}\n" $$HOME'` hands plix the text $HOME.
# The words travel in the environment, never through make's or the
# shell's expansion; xargs does the splitting.
run: SHELL := /bin/bash
run: export PLIX_RUN_ARGS := $(value ARGS)
run: build
	@split() { printf '%s' "$$PLIX_RUN_ARGS" | xargs -r printf '%s\0'; }; \
	  split > /dev/null || exit 2; \
	  mapfile -d '' args < <(split); \
	  exec $(BUILD_DIR)/tool/plix "$${args[@]}"

test: deps-test
	@$(MAKE) --no-print-directory fuzz
	@$(MAKE) --no-print-directory test-normal
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory test-tsan

# Builds the libFuzzer targets with clang and runs each briefly, all at once.
fuzz: deps-test
	@mkdir -p $(FUZZ_DIR)
	@[ -f $(FUZZ_DIR)/build.ninja ] || \
	  CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  > $(FUZZ_DIR)/configure.log 2>&1 || { cat $(FUZZ_DIR)/configure.log; exit 1; }
	@ninja -C $(FUZZ_DIR) build.ninja > /dev/null 2>&1 || true
	@targets=$$(ninja -C $(FUZZ_DIR) -t targets all | \
	    grep -oE '^[a-z][a-z0-9_]*_fuzz:' | grep -v '^cmake_' | tr -d :); \
	  ninja -C $(FUZZ_DIR) -j $(JOBS) $$targets > $(FUZZ_DIR)/last-build.log 2>&1 || \
	    { cat $(FUZZ_DIR)/last-build.log; exit 1; }; \
	  dir=$(abspath $(FUZZ_DIR)); pids=""; for t in $$targets; do \
	    mkdir -p $$dir/corpus/$$t; \
	    $$dir/tests/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 \
	      -artifact_prefix=$$dir/$$t- $$dir/corpus/$$t \
	      > $$dir/$$t.log 2>&1 & pids="$$pids $$!:$$t"; \
	  done; status=0; for p in $$pids; do \
	    if wait $${p%%:*}; then echo "fuzz $${p#*:}: ok"; \
	    else echo "fuzz $${p#*:}: FAILED"; tail -40 $(FUZZ_DIR)/$${p#*:}.log; status=1; fi; \
	  done; exit $$status

test-normal: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd $(ASAN_DIR) && \
	  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

# The threaded tests (label "threads") under ThreadSanitizer: only their
# client is built, and any report makes it fail (halt_on_error).
test-tsan: deps $(TSAN_DIR)/build.ninja
	@ninja -C $(TSAN_DIR) -j $(JOBS) threaded_fetch > $(TSAN_DIR)/last-build.log 2>&1 || \
	  { cat $(TSAN_DIR)/last-build.log; exit 1; }
	cd $(TSAN_DIR) && \
	  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --output-on-failure -j $(JOBS) -L threads

# Every bench_* program, then the HTTP download benchmark (bench/http/run.py,
# which drives plix, wget and our reference client against nginx) and the
# compressed-download one (bench/http/compressed.py: plix --compressed
# beside wget, wget2, aria2c and gzip -dc),
# the name-lookup benchmark (bench/resolver/run.py: dnsmasq and nginx),
# the parallel one (bench/parallel/run.py: plix -Z, aria2c, wget2 and our
# multi-interface client) and the per-request one (bench/http/perreq.py:
# small GETs through plix, easy and multi beside a minimal client and wrk),
# and the HTTP/2 one (bench/http2/run.py: plix and our multi-interface
# client beside h2load, against nginx over TLS).
bench: build
	@$(ENSURE) $(BENCH_PACKAGES) || echo "-- $(BENCH_PACKAGES): not all installed"
	@for b in $(BUILD_DIR)/bench/*/bench_*; do \
	  [ -x "$$b" ] || continue; echo "== $$b"; "$$b" || exit 1; done
	@echo "== bench/http/run.py"
	@/usr/bin/python3 bench/http/run.py --build-dir $(BUILD_DIR)
	@echo "== bench/http/compressed.py"
	@/usr/bin/python3 bench/http/compressed.py --build-dir $(BUILD_DIR)
	@echo "== bench/resolver/run.py"
	@/usr/bin/python3 bench/resolver/run.py --build-dir $(BUILD_DIR)
	@echo "== bench/parallel/run.py"
	@/usr/bin/python3 bench/parallel/run.py --build-dir $(BUILD_DIR)
	@echo "== bench/http/perreq.py"
	@/usr/bin/python3 bench/http/perreq.py --build-dir $(BUILD_DIR)
	@echo "== bench/http2/run.py"
	@/usr/bin/python3 bench/http2/run.py --build-dir $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) $(FUZZ_DIR)
