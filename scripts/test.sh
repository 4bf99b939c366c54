#!/usr/bin/env bash
# Sets everything up and runs every test: C++ tests (with the replay of the
# fuzz corpora) in a normal and a sanitizer build (the normal one also
# compiles the benchmarks, without running them), pytest against the module
# of the sanitizer build, then pytest against the module this run built and
# installed.
# Any failure, a failed build or install included, fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
JOBS=${JOBS:-2}
PY=${PYTHON:-python3}
for cfg in normal asan; do
  dir=build/test-$cfg
  extra=()
  if [ "$cfg" = asan ]; then
    # The sanitizer build also makes the module for the Python tests below.
    extra=(-DTRELVIK_SANITIZE=ON -DTRELVIK_BUILD_MODULE=ON)
  else
    # The embedded-interpreter tests must build here: fail instead of skipping them.
    extra=(-DTRELVIK_BUILD_MODULE=OFF -DTRELVIK_BUILD_BENCH=ON -DTRELVIK_REQUIRE_EMBED_TESTS=ON)
  fi
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELVIK_BUILD_TESTS=ON \
        -DPython_EXECUTABLE="$(command -v "$PY")" "${extra[@]}" >/dev/null
  cmake --build "$dir" -j"$JOBS"
  (cd "$dir" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
     ctest --output-on-failure -j"$JOBS")
done

# The Python benchmarks are not run either, only compiled.
"$PY" -m py_compile bench/*.py

# Fails unless `import trelvik` (with the current environment) finds the
# module in the directory given.
expect_module_from() {
  "$PY" - "$1" <<'PYEOF'
import os, sys
import trelvik
where = os.path.realpath(trelvik.__file__)
print("testing trelvik from", where)
if not where.startswith(os.path.realpath(sys.argv[1]) + os.sep):
    sys.exit(f"trelvik was imported from {where}, not from {sys.argv[1]}")
PYEOF
}

# The extension under the sanitizers: the Python tests against the module of
# the sanitizer build, with the sanitizer runtimes preloaded into the
# interpreter (whose own allocations are not leak-checked).
sanitizer_rt="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
(
  export PYTHONPATH="$PWD/build/test-asan" LD_PRELOAD="$sanitizer_rt" ASAN_OPTIONS=detect_leaks=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  expect_module_from "$PWD/build/test-asan"
  "$PY" -m pytest -q -p no:cacheprovider tests/python
)

# Install into a directory of this run only, so that the tests cannot pick up
# a copy installed earlier.
target=build/test-install
rm -rf "$target"
log=build/test-pip-install.log
if ! "$PY" -m pip install --disable-pip-version-check --no-build-isolation --no-deps --target "$target" . \
     >"$log" 2>&1; then
  cat "$log"
  echo "installing the module failed" >&2
  exit 1
fi
export PYTHONPATH="$PWD/$target${PYTHONPATH:+:$PYTHONPATH}"
expect_module_from "$PWD/$target"
"$PY" -m pytest -q tests/python
