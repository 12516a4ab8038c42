# The two commands of the README, plus the sanitizer builds and the micro-benchmarks.
JOBS ?= $(shell nproc)
BUILD ?= build/release
SANITIZE_BUILD ?= build/sanitize
THREAD_SANITIZE_BUILD ?= build/thread-sanitize
AARCH64_BUILD ?= build/aarch64

.PHONY: setup configure build test test-sanitize test-thread-sanitize test-example test-aarch64 microbench bench check-layers check-test-names check-headers clean

setup:
	bash scripts/setup.sh

# The header-set check's targets are left out of the default build; check-headers builds them.
configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_VERIFY_INTERFACE_HEADER_SETS=ON

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure --timeout 120 -j $(JOBS)

test-sanitize: setup
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUM_SANITIZE=ON -DKESTRUM_MICROBENCH=OFF
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 ctest --test-dir $(SANITIZE_BUILD) --output-on-failure --timeout 120 -j $(JOBS)

# halt_on_error makes any report fail the run; nothing in the library is suppressed.
test-thread-sanitize: setup
	cmake -S . -B $(THREAD_SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUM_THREAD_SANITIZE=ON -DKESTRUM_MICROBENCH=OFF
	cmake --build $(THREAD_SANITIZE_BUILD) -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --test-dir $(THREAD_SANITIZE_BUILD) --output-on-failure --timeout 300 -j $(JOBS)

# Every include of src/ points down the layers (the order is in the script).
check-layers:
	bash scripts/check_layers.sh

# No two test files of one test executable declare the same file-scope name.
check-test-names:
	bash scripts/check_test_names.sh

# Every installed header compiles on its own, without the precompiled headers.
check-headers: configure
	cmake --build $(BUILD) -j $(JOBS) --target all_verify_interface_header_sets

# The example built from outside the tree: as a subproject, and installed from $(BUILD).
test-example: build
	bash scripts/check_example.sh $(BUILD)

# Tests that only a process running natively passes, left out of the run under qemu. The death
# tests in the threadsafe style re-execute the test program, which the kernel cannot start without
# the emulator; qemu adds its own line to a process that aborts; it ignores address-space limits,
# so an allocation that should fail succeeds; and bash starts the driver directly.
AARCH64_NATIVE_ONLY ?= PoolDeathTest.ImpossibleThreadCountStops \
	PoolWorkers.EachPoolOwnsItsNamedWorkersWhichSleepWhenIdle \
	ColumnSizesDeathTest.StopsOnAColumnBeyondNumCol \
	InteractionConstraintsDeathTest.NodeWithoutAMaskStops \
	SplitEvaluatorDeathTest.BrokenBoundsStop \
	RegTreeDeathTest.BrokenInvariantsStop \
	Fatal.PrintsTheMessageAndAborts \
	HostileInput.RunningOutOfMemoryIsASyncError \
	bench_driver_smoke bench_driver_command_line
aarch64_space := $(subst x, ,x)
AARCH64_EXCLUDE = ^($(subst $(aarch64_space),|,$(subst .,\.,$(strip $(AARCH64_NATIVE_ONLY)))))(\.below_widest_simd)?$$

# Cross-built for 64-bit ARM, every test executable run under qemu. The tests are built without
# batches here, one file at a time, so that each test file is compiled on its own somewhere.
test-aarch64: setup
	bash scripts/setup.sh aarch64
	cmake -S . -B $(AARCH64_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DCMAKE_BUILD_TYPE=Release -DKESTRUM_MICROBENCH=OFF -DCMAKE_UNITY_BUILD=OFF
	cmake --build $(AARCH64_BUILD) -j $(JOBS)
	ctest --test-dir $(AARCH64_BUILD) --output-on-failure --timeout 300 -j $(JOBS) -E '$(AARCH64_EXCLUDE)'

microbench: build
	$(BUILD)/kestrum-microbench

# The benchmark driver with its defaults: every group, 200000 x 40, best of 3 fits.
bench: build
	$(BUILD)/kestrum-bench

clean:
	rm -rf build
