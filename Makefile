# SPDX-License-Identifier: MIT
# Entry points: `make demo` and `make test` install what is missing, build and
# run. `make asan` runs the whole suite under AddressSanitizer and UBSan.
# `make install` (PREFIX, DESTDIR) and `make deb` install or package the
# binary with its manual page and bash completion.
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
DESTDIR ?=
VERSION := $(shell sed -n 's/^project.plumet VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
DEB = $(BUILD)/plumet_$(VERSION)_$(shell dpkg --print-architecture 2>/dev/null).deb

.PHONY: all deps build plumet dist demo test asan install uninstall deb deb-check \
	format format-check lint bench clean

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
	cmake --build $(BUILD) -j $(JOBS) --target plumet plumet_docs plumet_deb_docs

demo: plumet
	@scripts/demo $(BUILD)/plumet

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPLUMET_SANITIZE=ON -DPLUMET_BENCH=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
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

# Installs the package with apt in a fresh Debian 12 chroot and runs it there
# (root only; fetches the base system from the configured Debian mirror).
deb-check: deb
	scripts/deb-check $(DEB)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check lint: deps
	@scripts/lint

bench: build
	@bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
