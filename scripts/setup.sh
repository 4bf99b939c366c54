#!/usr/bin/env bash
# Installs what a fresh machine lacks: Debian build dependencies and the Python
# packages the tests and benchmarks use. Idempotent; quiet when nothing is missing.
set -euo pipefail
APT_PKGS=(build-essential cmake ninja-build pkg-config ccache libzstd-dev liblz4-dev libdeflate-dev zlib1g-dev
          libprotobuf-dev protobuf-compiler nlohmann-json3-dev libgtest-dev libbenchmark-dev)
missing=()
for p in "${APT_PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
PY=${PYTHON:-python3}
# The wheel's build backend, a peer only the benchmarks use, and what the
# Python tests import.
PIP_PKGS=(scikit-build-core mcap-ros2-support-fast
          $(grep -v '^#' "$(dirname "$0")/../tests/python/requirements.txt"))
need=$("$PY" "$(dirname "$0")/missing_packages.py" "${PIP_PKGS[@]}")
if [ -n "$need" ]; then
  "$PY" -m pip install -q --disable-pip-version-check $need
fi
