#!/usr/bin/env bash
# Sets everything up and runs every test: C++ tests (with the replay of the
# fuzz corpora) in a normal and a sanitizer build (the normal one also
# compiles the benchmarks, without running them), pytest against the module
# of the sanitizer build, then pytest against the wheel this run built,
# installed for this interpreter and, where the machine has other CPython
# versions of 3.10 or later, for the oldest and the newest of them.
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
  # A local copy of the nanoarrow sdist named by $TRELVIK_NANOARROW_SDIST
  # spares each build the download (offline, or behind a mirror).
  if [ -n "${TRELVIK_NANOARROW_SDIST:-}" ]; then
    extra+=(-DTRELVIK_NANOARROW_SDIST="$TRELVIK_NANOARROW_SDIST")
  fi
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELVIK_BUILD_TESTS=ON \
        -DPython_EXECUTABLE="$(command -v "$PY")" "${extra[@]}" >/dev/null
  cmake --build "$dir" -j"$JOBS"
  (cd "$dir" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
     ctest --output-on-failure -j"$JOBS")
done

# The Python benchmarks are not run either, only compiled.
"$PY" -m py_compile bench/*.py

# Fails unless `import trelvik` (with the current environment, under the
# interpreter given or this run's) finds the module in the directory given.
expect_module_from() {
  "${2:-$PY}" - "$1" <<'PYEOF'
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

# One wheel, built here: every install below takes this file. It is built in
# a fresh folder from a local copy of the nanoarrow sdist ($TRELVIK_NANOARROW_SDIST,
# or the one the normal build fetched), as an offline build or one behind a
# mirror makes it: the build must neither need the package index nor reach
# it. Neither that folder nor the wheel directory is kept, so nothing of an
# earlier run is picked up; ccache keeps the rebuild cheap.
nanoarrow_sdist=$(realpath "${TRELVIK_NANOARROW_SDIST:-build/test-normal/_deps/nanoarrow/nanoarrow-0.9.0.tar.gz}")
if [ ! -f "$nanoarrow_sdist" ]; then
  echo "no nanoarrow sdist at $nanoarrow_sdist" >&2
  exit 1
fi
wheelhouse=build/wheelhouse
wheel_build=build/wheel
rm -rf "$wheelhouse" "$wheel_build"
log=build/test-pip-wheel.log
if ! CMAKE_BUILD_PARALLEL_LEVEL="$JOBS" "$PY" -m pip wheel -v --disable-pip-version-check --no-build-isolation --no-deps \
     --config-settings=build-dir="$wheel_build" \
     --config-settings=cmake.define.TRELVIK_NANOARROW_SDIST="$nanoarrow_sdist" \
     -w "$wheelhouse" . >"$log" 2>&1; then
  cat "$log"
  echo "building the wheel failed" >&2
  exit 1
fi
if ! grep -q "Using nanoarrow .* from $nanoarrow_sdist" "$log" || grep -q "Fetching nanoarrow" "$log"; then
  cat "$log"
  echo "the wheel was not built from the local nanoarrow copy" >&2
  exit 1
fi
wheels=("$wheelhouse"/*.whl)
if [ ${#wheels[@]} -ne 1 ] || [ ! -f "${wheels[0]}" ]; then
  echo "expected one wheel in $wheelhouse, found: ${wheels[*]}" >&2
  exit 1
fi
wheel=$PWD/${wheels[0]}

# Install into a directory of this run only, so that the tests cannot pick up
# a copy installed earlier.
target=build/test-install
rm -rf "$target"
log=build/test-pip-install.log
if ! "$PY" -m pip install --disable-pip-version-check --no-deps --target "$target" "$wheel" >"$log" 2>&1; then
  cat "$log"
  echo "installing the module failed" >&2
  exit 1
fi
(
  export PYTHONPATH="$PWD/$target${PYTHONPATH:+:$PYTHONPATH}"
  expect_module_from "$PWD/$target"
  "$PY" -m pytest -q tests/python
)

# The same wheel under the oldest and the newest other CPython, 3.10 or later,
# that the machine has (pyenv's, or a python3.N on the PATH): one abi3 build
# must load and behave alike under each. Each gets a venv under build/, kept
# between runs. pyarrow and pytest must install; a peer that has no build for
# that version is left out, and the tests that need it skip.
other_pythons() {
  "$PY" - <<'PYEOF'
import glob, os, re, subprocess, sys
candidates = glob.glob(os.path.join(os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv")),
                                    "versions", "*", "bin", "python3"))
for d in os.environ.get("PATH", "").split(os.pathsep):
    candidates += [p for p in glob.glob(os.path.join(d, "python3.*"))
                   if re.fullmatch(r"python3\.\d+", os.path.basename(p))]
# A CPython with venv and pip, and not a free-threaded build (no abi3 there).
probe = ("import ensurepip, platform, sys, sysconfig, venv\n"
         "ok = platform.python_implementation() == 'CPython' and not sysconfig.get_config_var('Py_GIL_DISABLED')\n"
         "print(ok, *sys.version_info[:2])")
found = {}
for path in candidates:
    try:
        out = subprocess.run([path, "-c", probe], capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.SubprocessError):
        continue
    words = out.stdout.split()
    if out.returncode != 0 or len(words) != 3 or words[0] != "True":
        continue
    version = (int(words[1]), int(words[2]))
    if version >= (3, 10) and version != sys.version_info[:2]:
        found.setdefault(version, path)
if found:
    for version in sorted({min(found), max(found)}):
        print(f"{version[0]}.{version[1]}", found[version])
PYEOF
}

others=$(other_pythons)
mapfile -t others <<<"$others"
# Each venv sees only what is installed in it.
unset PYTHONPATH
requirements=$(grep -v '^#' tests/python/requirements.txt)
failed=()
for line in "${others[@]}"; do
  [ -n "$line" ] || continue
  read -r version python <<<"$line"
  start=$SECONDS
  venv=build/venv-$version
  vpy=$PWD/$venv/bin/python
  # Made anew when missing, or when its interpreter is gone or another.
  if ! "$vpy" -c 'import sys; sys.exit(f"{sys.version_info[0]}.{sys.version_info[1]}" != sys.argv[1])' "$version" \
       2>/dev/null; then
    rm -rf "$venv"
    "$python" -m venv "$venv"
  fi
  log=build/test-pip-$version.log
  : >"$log"
  missing=$("$vpy" scripts/missing_packages.py $requirements)
  # Built distributions only: nothing is compiled here. All at once, and one
  # by one when that fails, to find what has no build for this version.
  install=("$vpy" -m pip install --disable-pip-version-check --only-binary :all:)
  if [ -n "$missing" ] && ! "${install[@]}" $missing >>"$log" 2>&1; then
    for name in $missing; do
      "${install[@]}" "$name" >>"$log" 2>&1 && continue
      case "$name" in
        pyarrow|pytest)
          cat "$log"
          echo "installing $name under Python $version failed" >&2
          exit 1 ;;
        *) echo "note: $name does not install under Python $version; the tests that need it skip" ;;
      esac
    done
  fi
  # --force-reinstall: an earlier run's copy has the same version number.
  if ! "$vpy" -m pip install --disable-pip-version-check --no-deps --force-reinstall "$wheel" >>"$log" 2>&1; then
    cat "$log"
    echo "installing the module under Python $version failed" >&2
    exit 1
  fi
  site=$("$vpy" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')
  echo "Python tests under $python ($venv)"
  expect_module_from "$site" "$vpy"
  # Every version is tested before the run fails.
  "$vpy" -m pytest -q -p no:cacheprovider tests/python || failed+=("$version")
  echo "Python $version: $((SECONDS - start)) s"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "the Python tests failed under Python ${failed[*]}" >&2
  exit 1
fi
