# A thin driver for CMake; the build directory is build/.
BUILD := build
# The make that cmake --build runs for each directory is a sub-make: no "Entering directory" lines.
MAKEFLAGS += --no-print-directory
JOBS := $(shell nproc 2>/dev/null || echo 2)

FUZZ_SECONDS := 600

# Installs the Debian packages that a target lacks, from debian/control's Build-Depends, or says
# which to install (tools/need-packages). `make NEED_PACKAGES=true ...` builds with what is there.
NEED_PACKAGES := tools/need-packages

.PHONY: all build daemon run demo demo-programs test install clean fuzz sanitize bench

all: build

build:
	@$(NEED_PACKAGES) --for test
	cmake -S . -B $(BUILD)
	cmake --build $(BUILD) -j $(JOBS)

# The daemon alone, without the tests (nor GoogleTest).
daemon:
	@$(NEED_PACKAGES) --for run
	cmake -S . -B $(BUILD)
	cmake --build $(BUILD) -j $(JOBS) --target udp-powerd

# The daemon in listener mode, in the foreground; Ctrl-C ends it.
run: daemon
	$(BUILD)/udp-powerd

# A safe first try: listener mode permitting 127.0.0.1 plainly and ::1 with a throwaway key, with
# PATH holding only a demo shutdown that reports what it would have done; the demo signs one
# command with udp-powerd-send (demo/run). Ctrl-C ends it, with status 0. The demo test runs
# this recipe with `-o demo-programs`.
demo: demo-programs
	demo/run $(BUILD)/udp-powerd $(BUILD)/udp-powerd-send

# The two programs in one build call: two targets that each configured build/ could race under -j.
demo-programs:
	@$(NEED_PACKAGES) --for run
	cmake -S . -B $(BUILD)
	cmake --build $(BUILD) -j $(JOBS) --target udp-powerd udp-powerd-send

# Every test; then what was skipped, and why, which ctest shows nowhere (tools/skipped-tests).
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) || { tools/skipped-tests $(BUILD); exit 1; }
	@tools/skipped-tests $(BUILD)

# The test suite under AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer.
sanitize:
	@$(NEED_PACKAGES) --for test
	cmake --preset sanitize
	cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize -j $(JOBS)

# Each libFuzzer harness for FUZZ_SECONDS (clang; build directory build-fuzz).
fuzz:
	fuzz/run long $(FUZZ_SECONDS)

# Both programs and their files under the configured prefix (/usr/local unless configured
# otherwise), as `cmake --install` does; the tests are not built for it.
install:
	@$(NEED_PACKAGES) --for run
	cmake -S . -B $(BUILD)
	cmake --build $(BUILD) -j $(JOBS) --target udp-powerd udp-powerd-send
	cmake --install $(BUILD)

# The benchmark beside its floor program; needs root. Not a test: it prints a table.
bench: build
	bench/run $(BUILD)/udp-powerd

clean:
	rm -rf $(BUILD) build-sanitize build-fuzz
