# The two commands of the README, plus the sanitizer builds and the micro-benchmarks.
JOBS ?= $(shell nproc)
BUILD ?= build/release
SANITIZE_BUILD ?= build/sanitize
THREAD_SANITIZE_BUILD ?= build/thread-sanitize

.PHONY: setup configure build test test-sanitize test-thread-sanitize test-example microbench bench clean

setup:
	bash scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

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

# The example built from outside the tree: as a subproject, and installed from $(BUILD).
test-example: build
	bash scripts/check_example.sh $(BUILD)

microbench: build
	$(BUILD)/kestrum-microbench

# The benchmark driver with its defaults: every group, 200000 x 40, best of 3 fits.
bench: build
	$(BUILD)/kestrum-bench

clean:
	rm -rf build
