# The front door: `make demo` and `make test` work on a fresh machine.
VENV  ?= .venv
BUILD ?= build
JOBS  ?= $(shell nproc 2>/dev/null || echo 2)
PY    := $(VENV)/bin/python
STAGE := $(abspath $(BUILD))/python
RUN   := PYTHONPATH=$(STAGE) $(PY)
# Machines of this kind keep the CPU build of torch on disk; prefer it to a download.
WHEELS := $(if $(wildcard /opt/wheels/*.whl),--find-links /opt/wheels,)

.PHONY: all deps build build-tests test test-cpp test-python test-cross test-shake test-slow test-pinned sanitize fuzz demo bench clean
all: build

deps: $(VENV)/.quarvel-deps

$(VENV)/.quarvel-deps: requirements-dev.txt scripts/system-deps.sh
	scripts/system-deps.sh
	test -x $(PY) || python3 -m venv $(VENV)
	$(PY) -m pip install -q $(WHEELS) -r requirements-dev.txt
	touch $@

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(abspath $(PY))

# Builds the extension into $(BUILD)/python beside a copy of the pure-Python package, and
# points the virtual environment at it, so `$(PY) -c "import quarvel"` uses this build. The
# same file puts examples/ on the path: the one way the tests and benchmarks reach the road's
# package (qwen36_road) and the example modules beside it.
# `build` makes every target (tests, drivers, benchmarks); `build-tests` all but the benchmarks,
# which is what the tests run; `build-module` only what an import needs and the test build's
# module, which is all the demo asks for.
POINT_VENV = $(PY) -c 'import sysconfig, pathlib; pathlib.Path(sysconfig.get_paths()["purelib"], "quarvel-build.pth").write_text("$(STAGE)\n$(abspath examples)\n")'

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target all benchmarks
	$(POINT_VENV)

build-tests: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)
	$(POINT_VENV)

.PHONY: build-module
build-module: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target _quarvel quarvel_python _quarvel_testing
	$(POINT_VENV)

test: build-tests test-cpp test-python test-cross

test-cpp:
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-python:
	$(RUN) -m pytest -q tests/python

# The Python suite under each setting of torch a machine may give it: 1, 2 and 16 intra-op
# threads, and each CPU capability it can dispatch to (one the CPU lacks falls back to the
# next below it). Every comparison against a floating-point reference logs the worst error it
# saw; the table at the end gives each one's worst over all runs beside its bound.
SHAKE_THREADS      ?= 1 2 16
SHAKE_CAPABILITIES ?= default avx2 avx512
test-shake: build-tests
	rm -rf $(BUILD)/shake && mkdir -p $(BUILD)/shake
	set -e; for t in $(SHAKE_THREADS); do for c in $(SHAKE_CAPABILITIES); do \
	  echo "== torch threads $$t, ATEN_CPU_CAPABILITY=$$c"; \
	  OMP_NUM_THREADS=$$t ATEN_CPU_CAPABILITY=$$c QUARVEL_FLOAT_BOUNDS_LOG=$(abspath $(BUILD))/shake/$$t-$$c.jsonl \
	    $(RUN) -m pytest -q -p no:cacheprovider tests/python; \
	done; done
	$(PY) tests/python/float_bounds.py $(BUILD)/shake/*.jsonl

# The NEON kernels against the portable ones, cross-built and run under qemu (Debian's
# g++-aarch64-linux-gnu and qemu-user-static, which `deps` installs).
test-cross: deps
	JOBS=$(JOBS) scripts/check-aarch64-kernels.sh

# Every test, the opt-in ones included: the pinned-scale chain (test-pinned below), the
# pinned-geometry bundles (a few GB, minutes), the capture session and the source admission
# over a sparse pinned checkpoint (a content pass of about a minute each), and the source
# archive and manylinux wheel built, repaired and installed into a fresh venv.
test-slow: build-tests
	QUARVEL_SLOW_TESTS=1 JOBS=$(JOBS) $(RUN) -m pytest -q tests/python

# Every stage after the fit at the pinned Qwen3.6-27B geometry, over a sparse checkpoint
# (about 75 GB of free disk under PINNED_TMP, about 30 minutes; the README gives the
# figures). The table of wall time, peak resident set and peak disk per stage goes to
# $(BUILD)/pinned-chain.md.
PINNED_TMP ?= /tmp
test-pinned: build-tests
	QUARVEL_PINNED_TESTS=1 QUARVEL_PINNED_REPORT=$(abspath $(BUILD))/pinned-chain.md $(RUN) -m pytest -q -s \
	  -p no:cacheprovider --basetemp=$(PINNED_TMP)/quarvel-pinned tests/python/test_pinned_chain.py

# The C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer, in a build of their
# own. Kept out of `make test`: the instrumented build and run take long. The Python tests
# run against this build too, with the sanitizer runtime (and the C++ runtime, for torch's
# exceptions) loaded first:
#   LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
#   ASAN_OPTIONS=detect_leaks=0 PYTHONPATH=build-asan/python .venv/bin/python -m pytest -q tests/python
ASAN_BUILD ?= build-asan
SANITIZE   := -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVEL_BUILD_BENCH=OFF \
	  -DCMAKE_C_FLAGS="$(SANITIZE)" -DCMAKE_CXX_FLAGS="$(SANITIZE)" -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE)" \
	  -DCMAKE_SHARED_LINKER_FLAGS="$(SANITIZE)" -DCMAKE_MODULE_LINKER_FLAGS="$(SANITIZE)" \
	  -DPython_EXECUTABLE=$(abspath $(PY))

sanitize: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# Every fuzz target of tests/fuzz for FUZZ_SECONDS each (FUZZ_JOBS at a time), in a build
# of its own under AddressSanitizer and UndefinedBehaviorSanitizer with every layer
# instrumented for coverage: libFuzzer where the compiler links -fsanitize=fuzzer (e.g.
# FUZZ_CXX=clang++), else the project's own loop. Failing inputs are kept in
# $(FUZZ_BUILD)/findings as <target>-<kind>-<hash>. Kept out of `make test`, which replays
# the seeds and the committed regression inputs in seconds.
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS    ?= $(JOBS)
FUZZ_CXX     ?=
FUZZ_CC      ?= $(if $(FUZZ_CXX),$(subst clang++,clang,$(FUZZ_CXX)),)

$(FUZZ_BUILD)/build.ninja:
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVEL_BUILD_BENCH=OFF \
	  $(if $(FUZZ_CXX),-DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_C_COMPILER=$(FUZZ_CC)) -DQUARVEL_FUZZ_INSTRUMENT=ON \
	  -DCMAKE_C_FLAGS="$(SANITIZE)" -DCMAKE_CXX_FLAGS="$(SANITIZE)" -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE)" \
	  -DCMAKE_SHARED_LINKER_FLAGS="$(SANITIZE)" -DCMAKE_MODULE_LINKER_FLAGS="$(SANITIZE)" \
	  -DPython_EXECUTABLE=$(abspath $(PY))

# The driver is checked first on planted faults of every kind, the sanitizers' own among them.
fuzz: deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_all fuzz_driver_check
	QUARVEL_FUZZ_BUILD=$(abspath $(FUZZ_BUILD)) $(PY) -m pytest -q -p no:cacheprovider \
	  tests/python/test_fuzz_driver.py -k sanitized
	$(PY) tests/fuzz/run.py --build $(FUZZ_BUILD) --seconds $(FUZZ_SECONDS) --jobs $(FUZZ_JOBS)

demo: build-module
	$(RUN) examples/demo.py

# The source archive and, built from it, the wheel repaired to a manylinux tag, in
# $(BUILD)/wheel/wheelhouse (tools in a virtual environment of their own).
.PHONY: wheel
wheel:
	python3 scripts/build_wheel.py $(BUILD)/wheel

# Every benchmark prints its ratios last; the first one that fails stops the run with its
# status (QUARVEL_BENCH_STRICT=1 also fails a benchmark that misses a target).
bench: build
	@for b in $(BUILD)/bench_*; do echo "== $$b"; $$b || { echo "$$b failed"; exit 1; }; done
	@for p in bench/*.py; do [ -e "$$p" ] || continue; echo "== $$p"; $(RUN) $$p || { echo "$$p failed"; exit 1; }; done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
