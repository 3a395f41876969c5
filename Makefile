# The two entry points: `make run` builds and starts the service in the foreground,
# `make test` builds everything and runs every test. Both install what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup configure build run test package clean test-asan test-tsan fuzz

setup:
	@scripts/setup

configure: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/bin/zelto-service run

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The Debian package of this build: $(BUILD_DIR)/zelto_<version>_amd64.deb (README: Install on Debian 12).
package: build
	@cmake --build $(BUILD_DIR) --target zelto_deb

clean:
	rm -rf $(BUILD_DIR)

# Checked builds (by hand): the whole C++ suite under AddressSanitizer + UndefinedBehaviorSanitizer, or under
# ThreadSanitizer, each in a build folder of its own. tcmalloc stays out (the sanitizers replace the allocator);
# line tables only, to keep the folders small. SAN_CCACHE_DIR gives the checked builds a compiler cache of
# their own. Labels in SAN_EXCLUDE_LABELS are not run (README: checked builds).
SAN_JOBS ?= $(JOBS)
SAN_CCACHE_DIR ?=
SAN_EXCLUDE_LABELS ?= web|desktop|package
SAN_DIR := $(CURDIR)/tests/sanitizers
SAN_CMAKE = cmake -S . -B $(1) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELTO_USE_TCMALLOC=OFF -DZELTO_HARDENING=OFF \
	-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
	-DCMAKE_CXX_FLAGS="$(2) -fno-omit-frame-pointer" -DCMAKE_C_FLAGS="$(2) -fno-omit-frame-pointer" \
	-DCMAKE_EXE_LINKER_FLAGS="$(2)" -DCMAKE_SHARED_LINKER_FLAGS="$(2)" $(CMAKE_FLAGS) >/dev/null
# A cache folder of its own does not read the user's ccache.conf: the sloppiness precompiled headers need
# comes along here.
SAN_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
SAN_ENV = $(if $(SAN_CCACHE_DIR),CCACHE_DIR=$(SAN_CCACHE_DIR) CCACHE_SLOPPINESS=$(SAN_SLOPPINESS))
ASAN_FLAGS = -fsanitize=address,undefined -fno-sanitize-recover=undefined
# -Wno-tsan: GCC warns at every atomic_thread_fence (which Asio uses) that TSan does not instrument it.
TSAN_FLAGS = -fsanitize=thread -Wno-tsan

# As under TSan, every process writes its reports to a file of ASAN_REPORTS (UBSan's and LSan's follow
# ASan's log_path), and any such file fails the run.
ASAN_REPORTS = $(CURDIR)/build-asan/asan-reports

test-asan: setup
	@$(SAN_ENV) $(call SAN_CMAKE,build-asan,$(ASAN_FLAGS))
	@$(SAN_ENV) cmake --build build-asan -j $(SAN_JOBS)
	@rm -rf $(ASAN_REPORTS) && mkdir -p $(ASAN_REPORTS)
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0:log_path=$(ASAN_REPORTS)/report \
	 LSAN_OPTIONS=suppressions=$(SAN_DIR)/lsan.supp:print_suppressions=0 \
	 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$(SAN_DIR)/ubsan.supp:log_path=$(ASAN_REPORTS)/report \
	 ctest --test-dir build-asan --output-on-failure -j $(SAN_JOBS) -LE '$(SAN_EXCLUDE_LABELS)'; status=$$?; \
	 if ls $(ASAN_REPORTS)/report.* >/dev/null 2>&1; then cat $(ASAN_REPORTS)/report.*; exit 1; fi; exit $$status

# The services and peers that the Python tests start write to no terminal: every process writes its reports to
# a file of TSAN_REPORTS, and any such file fails the run. Thread leaks are not reported: the service ends with
# _exit on purpose (quit and upgrade actions, the crash path, a failed start), before joining the threads of
# the moment; a normal stop joins them all.
TSAN_REPORTS = $(CURDIR)/build-tsan/tsan-reports

test-tsan: setup
	@$(SAN_ENV) $(call SAN_CMAKE,build-tsan,$(TSAN_FLAGS))
	@$(SAN_ENV) cmake --build build-tsan -j $(SAN_JOBS)
	@rm -rf $(TSAN_REPORTS) && mkdir -p $(TSAN_REPORTS)
	@TSAN_OPTIONS=halt_on_error=1:report_thread_leaks=0:second_deadlock_stack=1:suppressions=$(SAN_DIR)/tsan.supp:log_path=$(TSAN_REPORTS)/report \
	 ctest --test-dir build-tsan --output-on-failure -j $(SAN_JOBS) -LE '$(SAN_EXCLUDE_LABELS)'; status=$$?; \
	 if ls $(TSAN_REPORTS)/report.* >/dev/null 2>&1; then cat $(TSAN_REPORTS)/report.*; exit 1; fi; exit $$status

# Fuzzing (by hand): the libFuzzer harnesses of fuzz/, built with clang in build-fuzz, each run FUZZ_SECONDS,
# FUZZ_PARALLEL at a time (FUZZERS names a subset). `make test` only replays their seed corpora.
FUZZ_SECONDS ?= 600
FUZZ_PARALLEL ?= 2
FUZZERS ?=
# -fno-sanitize=function: clang 14 cannot emit its check for coroutine functions ("Cannot represent a
# difference across sections"). GCC's own header folder comes last, for libbacktrace's header.
FUZZ_FLAGS = -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined \
	-fno-omit-frame-pointer -include $(CURDIR)/fuzz/clang14_source_location.h \
	-idirafter $(shell gcc -print-file-name=include)

fuzz: setup
	@$(SAN_ENV) CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DZELTO_FUZZ=ON -DZELTO_USE_TCMALLOC=OFF -DZELTO_HARDENING=OFF \
	 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
	 -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
	 -DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)" -DCMAKE_C_FLAGS="$(FUZZ_FLAGS)" \
	 -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" $(CMAKE_FLAGS) >/dev/null
	@$(SAN_ENV) cmake --build build-fuzz --target zelto_fuzzers -j $(SAN_JOBS)
	@fuzz/run-fuzzers build-fuzz/fuzz $(FUZZ_SECONDS) $(FUZZ_PARALLEL) $(FUZZERS)
