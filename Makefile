# Entry points; README.md explains them. Every target installs what it needs first.
# Python steps run in the project's virtual environment $(VENV), made with
# $(PYTHON) -m venv: `make test PYTHON=/usr/bin/python3` chooses the interpreter.
PYTHON ?= python3
VENV ?= .venv
VENV_MINIMUM ?= .venv-minimum
VPY = $(abspath $(VENV))/bin/python
BUILD ?= build
BUILD_ASAN ?= build-asan
JOBS ?= $(shell nproc)
PYENV = PYNEXOLT_LIBRARY=$(abspath $(BUILD))/libpyNexolt.so PYTHONPATH=$(abspath python)
SETUP = PYTHON="$(PYTHON)" bash tools/setup.sh
# The Fortran module: AUTO builds it when a Fortran compiler is found, ON requires it.
NEXOLT_FORTRAN ?= AUTO

.PHONY: setup setup-demo setup-test setup-bench library build test test-cpp test-python \
        test-install test-asan test-minimum test-qgis test-paraview demo bench docs clean

setup: setup-test

setup-demo:
	@VENV=$(VENV) $(SETUP) demo

setup-test:
	@VENV=$(VENV) $(SETUP) test

setup-bench:
	@VENV=$(VENV) $(SETUP) bench

# The library alone: no GoogleTest needed.
define build-library
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DNEXOLT_BUILD_TESTS=OFF -DNEXOLT_FORTRAN=$(NEXOLT_FORTRAN)
	cmake --build $(BUILD) -j $(JOBS)
endef

library: setup-demo
	$(build-library)

# The library and the C++ test suite.
build: setup-test
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DNEXOLT_BUILD_TESTS=ON -DNEXOLT_FORTRAN=$(NEXOLT_FORTRAN)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(PYENV) $(VPY) -m pytest -q python/tests
	$(MAKE) --no-print-directory test-install

# Installs into a scratch prefix, builds plain C consumers through find_package
# (the smoke test and docs/example.c) and runs them; the example writes and
# reads a small file of its own in a scratch folder. The Fortran example model
# likewise, where the Fortran module was built; then docs/example.c and the
# Fortran example again, through pkg-config alone.
INSTALL_CHECK = $(abspath $(BUILD))/install-check
INSTALL_LIBS = LD_LIBRARY_PATH=$(INSTALL_CHECK)/prefix/lib:$(INSTALL_CHECK)/prefix/lib64
test-install: build
	rm -rf $(INSTALL_CHECK)
	cmake --install $(BUILD) --prefix $(INSTALL_CHECK)/prefix
	cmake -S tests/install -B $(INSTALL_CHECK)/consumer -DCMAKE_PREFIX_PATH=$(INSTALL_CHECK)/prefix \
	  -DNEXOLT_FORTRAN=$(NEXOLT_FORTRAN)
	cmake --build $(INSTALL_CHECK)/consumer
	$(INSTALL_LIBS) $(INSTALL_CHECK)/consumer/consumer
	mkdir -p $(INSTALL_CHECK)/run
	cd $(INSTALL_CHECK)/run && $(INSTALL_LIBS) $(INSTALL_CHECK)/consumer/example
	if [ -e $(INSTALL_CHECK)/consumer/example_model ]; then \
	  cd $(INSTALL_CHECK)/run && $(INSTALL_LIBS) $(INSTALL_CHECK)/consumer/example_model; fi
	bash tests/install/pkg_config.sh $(INSTALL_CHECK)/prefix $(INSTALL_CHECK)/pkg-config $(NEXOLT_FORTRAN)

test-cpp: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-python: build
	$(PYENV) $(VPY) -m pytest -q python/tests

# The Python suite against the oldest releases of numpy, xarray and dask (and the
# rest of the package's floors) that pyproject.toml allows, in a venv of its own.
test-minimum:
	@VENV=$(VENV_MINIMUM) $(SETUP) minimum
	$(build-library)
	$(PYENV) $(abspath $(VENV_MINIMUM))/bin/python -m pytest -q -p no:cacheprovider python/tests

# A converted NetCDF file opened by QGIS's mesh layer, and a GeoPackage as its vector layers
# (Debian's python3-qgis for /usr/bin/python3, installed by tools/setup-qgis.sh; skipped
# where it cannot be had).
QGIS_PYTHON ?= /usr/bin/python3

test-qgis: build
	@QGIS_PYTHON=$(QGIS_PYTHON) bash tools/setup-qgis.sh
	$(PYENV) QGIS_PYTHON=$(QGIS_PYTHON) $(VPY) tests/qgis/run.py $(abspath $(BUILD))/qgis-check

# The C++ suite and the Python suite with AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: setup-test
	cmake -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=Debug -DNEXOLT_SANITIZE=ON -DNEXOLT_BUILD_TESTS=ON
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	cd $(BUILD_ASAN) && UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)
	PYNEXOLT_LIBRARY=$(abspath $(BUILD_ASAN))/libpyNexolt.so PYTHONPATH=$(abspath python) \
	  LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(VPY) -m pytest -q -p no:cacheprovider python/tests

# The .pvd export opened in ParaView itself (pvpython offscreen): Debian's paraview is
# installed when missing (about a minute), and the check is skipped, saying why, where it cannot be.
test-paraview: build
	$(PYENV) bash tools/test-paraview.sh $(VPY)

demo: library
	$(PYENV) $(VPY) -m pynexolt demo

# The guides and the API reference (Sphinx, from the docstrings) in docs/_build/html,
# every warning an error; importing the package loads no library, so nothing is built.
docs: setup-test
	$(VPY) -m sphinx -W --keep-going -q -b html docs docs/_build/html

bench: setup-bench
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DNEXOLT_BUILD_BENCHMARKS=ON -DNEXOLT_BUILD_TESTS=OFF
	cmake --build build-bench -j $(JOBS)

# .clang-format applied to every C and C++ file; format-check (CI) changes nothing.
.PHONY: format format-check
format:
	@bash tools/format.sh

format-check:
	@bash tools/format.sh --check

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) build-bench

# libFuzzer harnesses (fuzz/, clang): `make fuzz` runs each for FUZZ_SECONDS,
# `make fuzz-ci` replays the corpus and runs each for FUZZ_CI_SECONDS.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 600
FUZZ_CI_SECONDS ?= 60

.PHONY: fuzz-build fuzz fuzz-ci

fuzz-build:
	@bash tools/setup-fuzz.sh
	cmake -S fuzz -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	FUZZ_BUILD=$(FUZZ_BUILD) bash tools/fuzz.sh run $(FUZZ_SECONDS)

fuzz-ci: fuzz-build
	FUZZ_BUILD=$(FUZZ_BUILD) bash tools/fuzz.sh replay
	FUZZ_BUILD=$(FUZZ_BUILD) bash tools/fuzz.sh run $(FUZZ_CI_SECONDS)

# The C++ suite under ThreadSanitizer (it cannot share a build with ASan); the
# Threads test runs eight threads writing, reading and querying at once.
BUILD_TSAN ?= build-tsan

.PHONY: test-tsan

test-tsan: setup-test
	cmake -S . -B $(BUILD_TSAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNEXOLT_TSAN=ON -DNEXOLT_BUILD_TESTS=ON
	cmake --build $(BUILD_TSAN) -j $(JOBS)
	cd $(BUILD_TSAN) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --output-on-failure -j $(JOBS)
