# Quick start: `make demo` runs the system, `make test` runs every test.
# Each target installs what it needs first (scripts/setup.sh).

JOBS ?= $(shell nproc)
# The build folders and how each is configured: CMakePresets.json (plain: build, asan: build-asan,
# tsan: build-tsan, release: build-release, fuzz: build-fuzz).

.PHONY: setup build demo test test-plain test-asan test-tsan package bench soak soak-asan soak-tsan fuzz format clean

setup:
	@bash scripts/setup.sh

build: setup
	cmake --preset plain
	cmake --build --preset plain -j $(JOBS)

# The whole round from the desktop app's side: prepare, a session started
# through the reference engine, status, curl and a UDP client captured, stop.
# It runs in network and mount namespaces of its own with a fresh temporary
# state root (scripts/demo.sh), so it never touches the machine's network, its
# installed files or a user's own state.
# It builds only the desktop app and the programs it runs.
demo: setup
	cmake --preset plain
	cmake --build --preset plain -j $(JOBS) --target kestrova-desktop
	@bash scripts/demo.sh build

# Each configuration builds what its tests need in one pass (cmake/TestPrograms.cmake): no
# benchmarks, no demo, and in the ThreadSanitizer folder only the concurrent tests.
test: test-plain test-asan test-tsan

test-plain: setup
	cmake --preset plain
	cmake --build --preset plain -j $(JOBS) --target kestrova-tests
	ctest --preset plain -j $(JOBS)

# AddressSanitizer with UndefinedBehaviorSanitizer: the whole suite.
test-asan: setup
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS) --target kestrova-tests
	ctest --preset asan -j $(JOBS)

# ThreadSanitizer: the tests labelled "concurrent".
test-tsan: setup
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS) --target kestrova-tests-concurrent
	ctest --preset tsan -j $(JOBS)

# Debian packages kestrova-capture and kestrova-capture-tools of the build folder's programs
# (cmake/Package.cmake), in build/packages, checked by lintian. This checkout's signing anchor is
# the development one, which the package build refuses unless told it is making a development
# package: this target tells it so (KESTROVA_DEV_PACKAGE=ON), and the packages say so. A release
# sets its own KESTROVA_SIGNING_ANCHOR, KESTROVA_SIGNING_KEY and KESTROVA_SIGNING_CERT instead.
package: setup
	@echo "make package: DEVELOPMENT packages, signed with the development keys of signing/dev/"
	cmake --preset plain -DKESTROVA_DEV_PACKAGE=ON
	cmake --build --preset plain -j $(JOBS) --target kestrova-desktop kestrova-soak kestrova-codesign kestrova-man
	rm -rf build/packages
	cpack --config build/CPackConfig.cmake -B build/packages
	lintian --fail-on error build/packages/*.deb
	@ls build/packages/*.deb

# Benchmarks: an optimised build, then every bench executable in turn.
bench: setup
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	@for b in build-release/bin/bench-*; do echo "== $$b"; "$$b"; done

# Soak: the real processes of one build folder under load (tools/soak), in a
# fresh temporary state root like the demo. SOAK_ARGS go to kestrova-soak, e.g.
# make soak SOAK_ARGS="--seconds 60". The sanitizer soaks use the folders of
# test-asan and test-tsan (they build every executable); each spawned process
# writes its sanitizer reports into the folder's sanitizer-logs, and every
# report found there fails the soak.
SOAK_ARGS ?=
# Its sessions capture, so the soak runs in a corner of the machine of its own
# (scripts/isolated.sh: network, system folder and groups), as root.
SOAK_RUN = state=$$(mktemp -d /tmp/kestrova-soak.XXXXXX) && \
	XDG_STATE_HOME="$$state" bash scripts/isolated.sh $(1)/bin/kestrova-soak $(2) $(SOAK_ARGS); \
	status=$$?; rm -rf "$$state"; exit $$status

soak: setup
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target kestrova-soak
	@$(call SOAK_RUN,build-release,)

soak-asan: setup
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS) --target kestrova-soak
	@rm -rf build-asan/sanitizer-logs
	@$(call SOAK_RUN,build-asan,--sanitizer-logs build-asan/sanitizer-logs)

soak-tsan: setup
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS) --target kestrova-soak
	@rm -rf build-tsan/sanitizer-logs
	@$(call SOAK_RUN,build-tsan,--sanitizer-logs build-tsan/sanitizer-logs)

# libFuzzer (clang, AddressSanitizer and UndefinedBehaviorSanitizer): every
# target for FUZZ_SECONDS, FUZZ_PARALLEL at a time (fuzz/README.md).
FUZZ_SECONDS ?= 60
FUZZ_PARALLEL ?= 4
fuzz: setup
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS) --target fuzz-all
	bash fuzz/run-fuzzers.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_PARALLEL)

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan build-release build-fuzz
