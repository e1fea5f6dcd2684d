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
  chromium fonts-dejavu-core
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node and npm run the browser tests; a node of another origin that is
# already there (with its own npm) is used as it is.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The browser tests' one npm package (playwright-core, pinned by the
# committed lock), installed again only when the lock changed. No browser
# is downloaded: the tests drive Debian's chromium.
browser_tests="$(cd "$(dirname "$0")/../tests/browser" && pwd)"
stamp="$browser_tests/node_modules/.lock-sha256"
want="$(sha256sum "$browser_tests/package-lock.json" | cut -d' ' -f1)"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  echo "installing the browser tests' npm packages"
  (cd "$browser_tests" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
  echo "$want" >"$stamp"
fi
