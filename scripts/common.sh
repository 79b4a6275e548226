# Shared by the README's commands: the Debian packages the project needs,
# installed when missing (as root), or the exact command to install them.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"

# Build, tests, the window (Qt 6 and a font), the independent POP3 peer, the
# sanitizer and fuzzing build, Xvfb for the screenshot, and Xvfb with a window
# manager and the X property tools for the window tests that read what lives
# in the X server. TLS is OpenSSL 3; the openssl command makes the tests'
# certificates. PostgreSQL: the server, for the private clusters of tests and
# benchmarks, and libpq. The Debian package: dpkg-shlibdeps (dpkg-dev) and
# file for cpack, groff for the manual page's test. libcurl: the token
# commands' HTTPS.
PACKAGES=(
  g++ cmake ninja-build pkg-config python3
  libsqlite3-dev sqlite3 libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl
  postgresql libpq-dev
  libcurl4-openssl-dev
  qt6-base-dev fonts-dejavu-core
  dovecot-pop3d
  clang libclang-rt-14-dev
  xvfb openbox x11-utils xdotool
  dpkg-dev file groff-base
)

ensure_packages() {
  local missing=()
  local p
  for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages. Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

configure_and_build() {
  local dir="$1"
  shift
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$JOBS"
}
