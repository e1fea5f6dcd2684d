#!/usr/bin/env bash
# Installs what building, running and testing the server needs, from
# Debian's packages. Safe to run again: nothing is installed twice.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache mold
  libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev libssl-dev
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  ffmpeg nginx-light iproute2 ca-certificates curl strace
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
