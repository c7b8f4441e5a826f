# The front door: `make demo` and `make test` work on a fresh machine.
VENV  ?= .venv
BUILD ?= build
JOBS  ?= $(shell nproc 2>/dev/null || echo 2)
PY    := $(VENV)/bin/python
STAGE := $(abspath $(BUILD))/python
RUN   := PYTHONPATH=$(STAGE) $(PY)
# Machines of this kind keep the CPU build of torch on disk; prefer it to a download.
WHEELS := $(if $(wildcard /opt/wheels/*.whl),--find-links /opt/wheels,)

.PHONY: all deps build test test-cpp test-python test-cross test-slow sanitize demo bench clean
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
# points the virtual environment at it, so `$(PY) -c "import quarvel"` uses this build.
build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)
	$(PY) -c 'import sysconfig, pathlib; pathlib.Path(sysconfig.get_paths()["purelib"], "quarvel-build.pth").write_text("$(STAGE)\n")'

test: build test-cpp test-python test-cross

test-cpp:
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-python:
	$(RUN) -m pytest -q tests/python

# The NEON kernels against the portable ones, cross-built and run under qemu where the
# machine has the tools (Debian's g++-aarch64-linux-gnu and qemu-user-static).
test-cross:
	@if command -v aarch64-linux-gnu-g++ >/dev/null 2>&1 && command -v qemu-aarch64-static >/dev/null 2>&1; then \
	  JOBS=$(JOBS) scripts/check-aarch64-kernels.sh; \
	else \
	  echo "skipping the aarch64 kernel check: aarch64-linux-gnu-g++ or qemu-aarch64-static is not installed"; \
	fi

# The opt-in tests over a synthetic bundle of the pinned geometry (a few GB, minutes).
test-slow: build
	QUARVEL_SLOW_TESTS=1 $(RUN) -m pytest -q tests/python/test_qwen_model_pinned.py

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

demo: build
	$(RUN) examples/demo.py

# Every benchmark prints its ratios last; the first one that fails stops the run with its
# status (QUARVEL_BENCH_STRICT=1 also fails a benchmark that misses a target).
bench: build
	@for b in $(BUILD)/bench_*; do echo "== $$b"; $$b || { echo "$$b failed"; exit 1; }; done
	@for p in bench/*.py; do [ -e "$$p" ] || continue; echo "== $$p"; $(RUN) $$p || { echo "$$p failed"; exit 1; }; done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
