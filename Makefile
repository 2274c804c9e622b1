# SPDX-License-Identifier: MIT
# Entry points: `make demo` and `make test` install what is missing, build and
# run. `make asan` runs the whole suite under AddressSanitizer and UBSan,
# `make tsan` under ThreadSanitizer. `make install` (PREFIX, DESTDIR) and
# `make deb` install or package the binary with its manual page and bash
# completion; `make tarball` makes the release tarball whose binary runs on
# Debian 12 and 13 alike. `make trixie-check` (as root, or through sudo)
# runs the README's commands and the packages on a fresh Debian 13.
, := ,
BUILD ?= build
ASAN_BUILD ?= build-asan
TARBALL_BUILD ?= build-tarball
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
DESTDIR ?=
# Extra ctest arguments for `make test`, e.g. CTEST_ARGS='-R Capture'.
CTEST_ARGS ?=
VERSION := $(shell sed -n 's/^project.plumet VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
DEB = $(BUILD)/plumet_$(VERSION)_$(shell dpkg --print-architecture 2>/dev/null).deb
TARBALL = $(TARBALL_BUILD)/plumet-$(VERSION)-linux-$(shell uname -m).tar.gz

.PHONY: all deps build plumet dist demo test asan tsan install uninstall deb deb-check tarball \
	trixie-check format format-check lint bench bench-shard bench-server demo-server clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

# Everything: the tool, its manual page and completion, the tests, the benchmarks.
build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The tool alone.
plumet: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target plumet

# What an installation or the package holds.
dist: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target plumet plumet_docs plumet_deb_docs plumet-server plumet_server_docs

demo: plumet
	@scripts/demo $(BUILD)/plumet

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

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

# The installed files are listed in $(BUILD)/install_manifest.txt (without
# DESTDIR), which is what `make uninstall` (same DESTDIR) removes.
install: dist
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

uninstall:
	@test -f $(BUILD)/install_manifest.txt || \
	  { echo "uninstall: no $(BUILD)/install_manifest.txt; run make install first"; exit 1; }
	sed 's|^|$(DESTDIR)|' $(BUILD)/install_manifest.txt | xargs -r -d '\n' rm -f --
	sed -n 's|^|$(DESTDIR)|; s|/[^/]*$$||; \|/doc/plumet$$|p' $(BUILD)/install_manifest.txt | \
	  sort -u | xargs -r -d '\n' rmdir --ignore-fail-on-non-empty --

deb: dist
	cd $(BUILD) && cpack -G DEB
	@echo "built $(DEB)"
	scripts/deb-server $(BUILD) $(VERSION)

# Installs the package with apt in a fresh Debian 12 chroot and runs it and
# the tarball's binary there (root only; fetches the base system from the
# configured Debian mirror).
deb-check: deb tarball
	scripts/deb-check $(DEB) $(TARBALL)

# The release tarball: bin/plumet, its manual page, bash completion and
# documentation, with every library but glibc (and libcurl, opened for
# uploads) inside the binary; built in $(TARBALL_BUILD) and run here.
tarball: deps
	@scripts/tarball $(TARBALL_BUILD)

# A fresh Debian 13 chroot (root only; Debian's mirror): the README's
# commands, `make test` with Debian 13's Go, the Debian 13 package installed
# with apt, and the tarball's binary. The base system is kept in
# $(BUILD)/trixie for the next run.
trixie-check: tarball
	$(if $(filter 0,$(shell id -u)),,sudo --preserve-env=MIRROR$(,)CTEST_ARGS$(,)TRIXIE_OPTIONAL) \
	  scripts/trixie-check $(BUILD) $(TARBALL)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check lint: deps
	@scripts/lint

bench: build
	@bench/run.sh $(BUILD)

# The shard planning: its time for 10,000 packages and its plans against the
# lower bound.
bench-shard: build
	$(BUILD)/bench/shard_plan_bench

# The results server, on each of SERVER_BACKENDS (PostgreSQL on a private
# cluster made for the run): ingest of a document of 441,000 tests and of
# 5,000 tests, peak memory, then RUNS runs of 5,000 tests, bytes per result
# and every page and JSON answer over them (RUNS=10000 for the full 50
# million results: some minutes per backend).
RUNS ?= 1000
SERVER_BACKENDS ?= sqlite,postgres
# A small git history of the demo module backtested into a fresh server.
demo-server: build
	@scripts/demo-server $(BUILD)

bench-server: build
	mkdir -p $(BUILD)/bench-server
	$(BUILD)/bench/server_bench $(BUILD)/bench-server 441000 $(RUNS) 5000 $(SERVER_BACKENDS)

clean:
	@for d in $(BUILD) $(TARBALL_BUILD); do \
	  ! grep -q " $$(realpath -m $$d)/" /proc/self/mountinfo || \
	  { echo "clean: something is mounted under $$d (a check still running?)"; exit 1; }; done
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(TARBALL_BUILD)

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
