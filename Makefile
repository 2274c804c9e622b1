# SPDX-License-Identifier: MIT
# Entry points: `make demo` and `make test` install what is missing, build and
# run. `make asan` runs the whole suite under AddressSanitizer and UBSan,
# `make tsan` under ThreadSanitizer.
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)

.PHONY: all deps build demo test asan tsan format format-check lint bench clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	@scripts/demo $(BUILD)/plumet

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPLUMET_SANITIZE=ON -DPLUMET_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# The whole suite again under ThreadSanitizer: the end-to-end tests run the
# instrumented binary, so its threads (analysis, stderr copy, signal waiter,
# summary pieces) are checked on real runs.
tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPLUMET_TSAN=ON -DPLUMET_BENCH=OFF
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --output-on-failure -j $(JOBS)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check lint: deps
	@scripts/lint

bench: build
	@bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)

# `make fuzz` builds the event decoder's fuzz target with ASan and UBSan in its
# own build directory and runs it over fuzz/corpus for FUZZ_TIME seconds
# (deterministic for FUZZ_SEED); a finding is saved as $(FUZZ_BUILD)/crash-*.
# New inputs a libFuzzer build finds go to $(FUZZ_BUILD)/corpus, not the seeds.
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME ?= 60
FUZZ_SEED ?= 1
.PHONY: fuzz
fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLUMET_FUZZ=ON \
	  -DPLUMET_SANITIZE=ON -DPLUMET_TESTS=OFF -DPLUMET_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target plumet_fuzz_decoder
	mkdir -p $(FUZZ_BUILD)/corpus
	$(FUZZ_BUILD)/fuzz/plumet_fuzz_decoder -max_total_time=$(FUZZ_TIME) -seed=$(FUZZ_SEED) \
	  -dict=fuzz/decoder.dict -artifact_prefix=$(FUZZ_BUILD)/ $(FUZZ_BUILD)/corpus fuzz/corpus
