# make build: build and install quorel_native into .venv
# make test:  build, then run the tests (the kernels' C++ tests, then pytest)
# make demo:  build, then print the benchmark table on generated data
# make sanitize: build with AddressSanitizer and UndefinedBehaviorSanitizer
#              into build/sanitize (its own venv) and run the tests there;
#              for use before landing changes to the kernels (CI runs make test)
# Each target first installs the Debian packages it needs that are missing.

VENV   := .venv
PY     := $(VENV)/bin/python
BUILD_DEBS := g++ pkg-config meson ninja-build python3-dev python3-venv python3-numpy \
              python3-mesonpy libtbb-dev libabsl-dev libhwy-dev
TEST_DEBS  := python3-pytest python3-scipy python3-vtk9 python3-mypy python3-matplotlib
BENCH_DEBS := python3-scipy python3-vtk9 python3-open3d python3-matplotlib libcgal-dev libgmp-dev libmpfr-dev

.PHONY: build test demo bench sanitize deps-build deps-test deps-bench clean

deps-build:
	@scripts/deps.sh $(BUILD_DEBS)
deps-test:
	@scripts/deps.sh $(TEST_DEBS)
deps-bench:
	@scripts/deps.sh $(BENCH_DEBS)

$(VENV)/.made: | deps-build
	/usr/bin/python3 -m venv --system-site-packages $(VENV)
	@touch $@

build: deps-build $(VENV)/.made
	@mkdir -p build
	@# meson-python 0.12 reconfigures a missing build tree when its native file
	@# is unchanged, and fails; a fresh tree needs the file written anew.
	@test -f build/pip/meson-private/coredata.dat || rm -f .mesonpy-native-file.ini
	$(PY) -m pip install -q --no-build-isolation --no-deps --no-index \
	    --config-settings=builddir=build/pip .

test: build deps-test
	meson test -C build/pip --print-errorlogs
	$(PY) -m pytest -q tests

# The interpreter is not built with the sanitizers, so their runtime is
# preloaded; leaks at exit are the interpreter's own and not reported.
SAN_DIR := build/sanitize
SAN_PY  := $(SAN_DIR)/venv/bin/python
SAN_ENV := QUOREL_SANITIZED=1 LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
           ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

$(SAN_DIR)/venv/.made: | deps-build
	/usr/bin/python3 -m venv --system-site-packages $(SAN_DIR)/venv
	@touch $@

sanitize: deps-build deps-test $(SAN_DIR)/venv/.made
	@test -f $(SAN_DIR)/pip/meson-private/coredata.dat || rm -f .mesonpy-native-file.ini
	$(SAN_PY) -m pip install -q --no-build-isolation --no-deps --no-index \
	    --config-settings=builddir=$(SAN_DIR)/pip \
	    --config-settings=setup-args=-Db_sanitize=address,undefined \
	    --config-settings=setup-args=-Db_lundef=false \
	    --config-settings=setup-args=-Dbuildtype=debugoptimized .
	$(SAN_ENV) meson test -C $(SAN_DIR)/pip --print-errorlogs
	$(SAN_ENV) $(SAN_PY) -m pytest -q tests

demo: build deps-bench
	$(PY) bench/run.py --small

bench: build deps-bench
	$(PY) bench/run.py

clean:
	rm -rf build $(VENV)
