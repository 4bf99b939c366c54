#!/usr/bin/env bash
# Sets everything up and runs every test: C++ tests in a normal and a
# sanitizer build, then pytest against the installed module.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
JOBS=${JOBS:-2}
for cfg in normal asan; do
  dir=build/test-$cfg
  extra=()
  [ "$cfg" = asan ] && extra=(-DTRELVIK_SANITIZE=ON)
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELVIK_BUILD_TESTS=ON \
        -DTRELVIK_BUILD_MODULE=OFF "${extra[@]}" >/dev/null
  cmake --build "$dir" -j"$JOBS"
  (cd "$dir" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
     ctest --output-on-failure -j"$JOBS")
done
python3 -m pip install -q --disable-pip-version-check --no-build-isolation . 2>&1 | grep -v '^WARNING: Location' || true
python3 -c "import trelvik" 
python3 -m pytest -q tests/python
