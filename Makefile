# Two commands do all set-up on a fresh machine:
#   make demo   installs what is missing, builds, runs examples/quickstart.py
#   make test   installs what is missing, builds, runs the C++ and Python tests
SHELL := /bin/bash
.DEFAULT_GOAL := test

VENV    := .venv
PY      := $(VENV)/bin/python
BUILD   := build/py
JOBS    ?= $(shell nproc)
export PATH := $(CURDIR)/$(VENV)/bin:$(PATH)
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)
# ccache: paths relative to the source root, so clones in other folders share hits.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

# One build tree serves the module and the C++ tests. It compiles as unity
# batches (UNITY=0 compiles file by file) and as the Check build type, -O1
# (-Og for the engine and the tool libraries): half the compile time of -O3.
# Speed is measured on Release builds only (`make bench`, `make bench-micro`,
# and a plain `pip install .`).
# UNITY_BATCH and TEST_UNITY_BATCH set the sources per batch (engine and
# tests); smaller batches recompile less after an edit.
UNITY      ?= 1
BUILD_TYPE ?= Check
UNITY_BATCH ?=
TEST_UNITY_BATCH ?=
# ctest runs each gtest binary as TEST_SHARDS processes, each running every
# TEST_SHARDS-th case; TEST_SHARDS=0 lists every case for `ctest -R <case>`.
TEST_SHARDS ?= 16
PIP_BUILD := $(PY) -m pip install --no-build-isolation --no-deps -q \
	-Cbuild-dir=$(BUILD) -Ccmake.build-type=$(BUILD_TYPE) -Ccmake.define.TESSEL_BUILD_TESTS=ON \
	-Ccmake.define.TESSEL_UNITY_BUILD=$(if $(filter 0,$(UNITY)),OFF,ON) \
	$(if $(UNITY_BATCH),-Ccmake.define.TESSEL_UNITY_BATCH_SIZE=$(UNITY_BATCH)) \
	$(if $(TEST_UNITY_BATCH),-Ccmake.define.TESSEL_TEST_UNITY_BATCH_SIZE=$(TEST_UNITY_BATCH)) \
	-Ccmake.define.TESSEL_TEST_SHARDS=$(TEST_SHARDS) .
# The optimised module the benchmarks load, in its own tree.
PIP_RELEASE := $(PY) -m pip install --no-build-isolation --no-deps -q -Cbuild-dir=build/release .

.PHONY: deps build test test-cpp test-py demo bench bench-micro verify asan tsan fuzz format tidy check-format check-layers check-thread-safety clean

deps:
	@scripts/install-deps

build: deps
	@start=$$(date +%s); kind=incremental; [ -d $(BUILD) ] || kind=clean; \
	$(PIP_BUILD) && \
	echo "build: $$kind build took $$(( $$(date +%s) - start ))s"

# The suites' scratch files go to a new folder (TMPDIR for every process they
# start) from scripts/test-scratch-dir: on the RAM file system when it has
# room, so no flush of a saved graph waits for the disk. It is removed when
# the suites pass and kept, its path printed, when they fail.
SCRATCH_BEGIN = scratch=$$(scripts/test-scratch-dir) || exit 1; export TMPDIR=$$scratch
SCRATCH_END = if [ $$rc -eq 0 ]; then rm -rf "$$scratch"; else echo "test: scratch files kept in $$scratch"; fi; exit $$rc

test-cpp: build
	@$(SCRATCH_BEGIN); \
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS); rc=$$?; \
	$(SCRATCH_END)

# The Python suites run in JOBS worker processes (pytest-xdist); an idle
# worker takes tests queued for a busy one, so no worker finishes long alone.
test-py: build
	@$(SCRATCH_BEGIN); \
	$(PY) -m pytest -q -n $(JOBS) --dist worksteal tests; rc=$$?; \
	$(SCRATCH_END)

# `test` runs the C++ and Python suites side by side: each waits on child
# processes and sleeps for part of its time, so on a small machine the other
# fills those cores. The C++ report follows the Python one.
test: build
	@$(SCRATCH_BEGIN); \
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) > $(BUILD)/ctest-report.txt 2>&1 & cpp=$$!; \
	$(PY) -m pytest -q -n $(JOBS) --dist worksteal tests; py=$$?; \
	wait $$cpp; cpp_rc=$$?; cat $(BUILD)/ctest-report.txt; \
	echo "test: C++ suites exit $$cpp_rc, Python suites exit $$py"; \
	rc=0; [ $$cpp_rc -eq 0 ] && [ $$py -eq 0 ] || rc=1; \
	$(SCRATCH_END)

demo: build
	$(PY) examples/quickstart.py

# Benchmarks never run in `make test`. The peers go to build/bench-peers;
# BENCH_ARGS passes options to the runner, e.g. BENCH_ARGS="--sizes small".
bench: deps
	$(PIP_RELEASE)
	PY=$(PY) bench/install-peers
	$(PY) bench/run.py $(BENCH_ARGS)

bench-micro: deps
	cmake -S . -B build/bench -G Ninja -DTESSEL_BUILD_PYTHON=OFF -DTESSEL_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release
	cmake --build build/bench
	build/bench/bench/micro/tessel_micro_bench

# The verification run (core/tests/verify, docs/verify.md): seeded random
# graphs and read statements, each answered by every route (optimizer off,
# each pass off, parallel, not streaming, mapped and disk storage, after a
# reload) and partitioned by a random predicate; every answer must agree. It
# builds alone in a Release tree, build/verify-release, and runs
# VERIFY_SECONDS on JOBS workers from seed VERIFY_SEED (default: the time);
# VERIFY_SEEDS=N runs N seeds instead (VERIFY_SEED=S VERIFY_SEEDS=1 runs the
# seed a mismatch names again). Each mismatch, minimised, is written as a
# case file block to its own file under build/verify/<start>/, and the run
# ends with what each oracle ran and found and how often each fast route
# answered. A small seeded run is part of `make test`.
VERIFY_SECONDS ?= 600
VERIFY_SEED ?=
VERIFY_SEEDS ?=
verify: deps
	cmake -S . -B build/verify-release -G Ninja -DTESSEL_BUILD_PYTHON=OFF -DTESSEL_BUILD_VERIFY=ON \
		-DCMAKE_BUILD_TYPE=Release > /dev/null
	cmake --build build/verify-release --target tessel_verify
	@out=build/verify/$$(date +%Y%m%d-%H%M%S); seed=$${VERIFY_SEED:-$$(date +%s)}; \
	build/verify-release/core/tests/verify/tessel_verify --seed $$seed --jobs $(JOBS) --out $$out \
		$(if $(VERIFY_SEEDS),--seeds $(VERIFY_SEEDS),--seconds $(VERIFY_SECONDS))

# Sanitizer builds of the C++ tests, each in its own tree: unity batches and
# precompiled headers as the test build, -O1 with frame pointers and line
# tables (readable reports at a fraction of a full debug build's cost).
# SAN_JOBS compiles them; the runtime suppressions live in scripts/. Their
# engine batches stay at 128 sources and the test batches at 96: instrumented,
# a batch needs more memory.
SAN_JOBS ?= 3
SAN_CONFIGURE := -G Ninja -DTESSEL_BUILD_PYTHON=OFF -DTESSEL_BUILD_TESTS=ON -DTESSEL_UNITY_BUILD=ON \
	-DTESSEL_PCH=ON -DCMAKE_BUILD_TYPE=Check -DCMAKE_CXX_FLAGS=-g1 -DTESSEL_UNITY_BATCH_SIZE=128 -DTESSEL_TEST_UNITY_BATCH_SIZE=96
asan: deps
	cmake -S . -B build/asan $(SAN_CONFIGURE) -DTESSEL_SANITIZE=ON
	cmake --build build/asan -j $(SAN_JOBS)
	ctest --test-dir build/asan --output-on-failure -j $(JOBS)

tsan: deps
	cmake -S . -B build/tsan $(SAN_CONFIGURE) -DTESSEL_TSAN=ON
	cmake --build build/tsan -j $(SAN_JOBS)
	ctest --test-dir build/tsan --output-on-failure -j $(JOBS)

# The libFuzzer targets (core/fuzz, cli/fuzz, rivet/fuzz) under ASan/UBSan in
# build/fuzz, each run FUZZ_SECONDS from its seeds, three at a time; one line
# per target. FUZZ_TARGETS runs some only; FUZZ_CPUS="5,6,7" pins them.
# Never part of `make test`.
FUZZ_SECONDS ?= 180
fuzz: deps
	@scripts/install-deps --fuzz-tools
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) scripts/run-fuzzers $(FUZZ_TARGETS)

format:
	@scripts/install-deps --ci-tools
	JOBS=$(JOBS) scripts/check-format --fix

# clang-tidy over the engine, or over TIDY_FILES. It reads a configure-only
# tree that compiles file by file (unity batches and the g++ precompiled
# header would hide what each file includes).
TIDY_FILES ?= $(shell git ls-files 'core/*.cpp')
tidy: deps
	@scripts/install-deps --dev-tools
	cmake -S . -B build/tidy -G Ninja -DTESSEL_BUILD_TESTS=ON -DTESSEL_UNITY_BUILD=OFF -DTESSEL_PCH=OFF \
		-DTESSEL_CCACHE=OFF > /dev/null
	printf '%s\n' $(TIDY_FILES) | xargs -n 4 -P $(JOBS) clang-tidy -p build/tidy --quiet

# The checks CI runs besides the tests: the format (clang-format 14), the
# engine's layers, and the lock contracts (clang's thread-safety analysis over
# the engine and the binding, as compiled by the build above).
check-format:
	@scripts/install-deps --ci-tools
	JOBS=$(JOBS) scripts/check-format

# The layers of the engine (core/layers.txt): every include in core/ points
# down that order, save the pairs core/layers-allowed.txt still lists.
check-layers:
	@python3 scripts/check-layers

check-thread-safety: build
	@scripts/install-deps --ci-tools
	scripts/check-thread-safety $(BUILD) -j $(JOBS)

clean:
	rm -rf build
