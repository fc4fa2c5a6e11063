#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and running the world need, and only
# those that are missing. As root it uses apt-get directly, otherwise sudo; when neither works it
# prints the exact command to run and fails.
#
#   scripts/install-deps.sh          host build, tests, sanitizers, fuzzing, benchmarks, the world
#   scripts/install-deps.sh --arm    also the 32-bit ARM cross build and qemu-arm for its tests
#   scripts/install-deps.sh --check  only report what is missing (exit 1 if anything is)
set -euo pipefail

want_arm=0
check_only=0
for arg in "$@"; do
  case "$arg" in
    --arm) want_arm=1 ;;
    --check) check_only=1 ;;
    -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "install-deps: unknown option $arg" >&2; exit 2 ;;
  esac
done

# Build tools and libraries of the host build.
HOST_PACKAGES=(
  cmake ninja-build g++ pkg-config binutils
  clang-14 libclang-rt-14-dev                 # fuzz targets (libFuzzer runtime)
  googletest libgtest-dev libgmock-dev        # unit tests
  libbenchmark-dev                            # bench/
  libpaho-mqtt-dev libzip-dev libjsmn-dev     # the library's own dependencies
  libseccomp-dev                              # the world's confinement (loader, unit tests)
  python3 python3-paho-mqtt                   # the world, the system tests and the console
  procps                                      # ps, one of the box root's harmless tools
)
# Real servers of the world and of the system tests.
# (Later additions go here: chrony for the NTP server, nginx for firmware downloads.)
SERVER_PACKAGES=(
  mosquitto mosquitto-clients
  srecord                                     # moves HEX images into the targets' windows (update tests)
  chrony                                      # the NTP server (always -x, unprivileged, loopback)
  unzip                                       # zipinfo and unzip -t read log archives back in tests
  chromium chromium-driver python3-selenium   # a real browser (headless) for the operator view's tests
)
# The cross build for the box's 32-bit ARM and user-mode emulation for its unit tests. jsmn is
# a single architecture-independent header: the host's libjsmn-dev serves both.
ARM_PACKAGES=(
  crossbuild-essential-armhf
  libpaho-mqtt-dev:armhf libzip-dev:armhf libgtest-dev:armhf libstdc++6:armhf libseccomp-dev:armhf
  qemu-user
)

packages=("${HOST_PACKAGES[@]}" "${SERVER_PACKAGES[@]}")
if [ "$want_arm" = 1 ]; then
  packages+=("${ARM_PACKAGES[@]}")
fi

native_arch=$(dpkg --print-architecture)
is_installed() {
  # Only "install ok installed" counts. A name without ":arch" means the native (or an "all")
  # package: with armhf added, the armhf copy of the same name does not count for the host.
  local name=$1 arch=$native_arch
  case "$name" in *:*) arch=${name#*:}; name=${name%%:*} ;; esac
  local status
  status=$(dpkg-query -W -f='${Status}|${Architecture}\n' "$name" 2>/dev/null || true)
  grep -qE "^install ok installed\|($arch|all)\$" <<<"$status"
}

missing=()
for p in "${packages[@]}"; do
  is_installed "$p" || missing+=("$p")
done

need_arch=0
if [ "$want_arm" = 1 ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
  need_arch=1
fi

if [ "${#missing[@]}" = 0 ] && [ "$need_arch" = 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

if [ "$need_arch" = 1 ]; then
  echo "install-deps: missing: ${missing[*]:-} (and the armhf architecture)"
else
  echo "install-deps: missing: ${missing[*]}"
fi
if [ "$check_only" = 1 ]; then
  exit 1
fi

if [ "$(id -u)" = 0 ]; then
  SUDO=()
elif command -v sudo >/dev/null 2>&1 && { sudo -n true 2>/dev/null || [ -t 0 ]; }; then
  SUDO=(sudo)  # asks for the password on a terminal
else
  echo "install-deps: cannot install as $(id -un) (not root, no sudo without a password). Run:" >&2
  if [ "$need_arch" = 1 ]; then
    echo "  sudo dpkg --add-architecture armhf" >&2
  fi
  echo "  sudo apt-get update && sudo DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
if [ "$need_arch" = 1 ]; then
  "${SUDO[@]}" dpkg --add-architecture armhf
fi
"${SUDO[@]}" apt-get update -q
# No package may start a system service while it installs: chrony's would set the machine's
# clock and mosquitto's would take the broker's port. Where the machine has no policy of its
# own, one that refuses every start is in place for the install only.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${SUDO[@]}" tee "$policy" >/dev/null
  "${SUDO[@]}" chmod 0755 "$policy"
  made_policy=1
fi
rc=0
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" || rc=$?
if [ "$made_policy" = 1 ]; then
  "${SUDO[@]}" rm -f "$policy"
fi
[ "$rc" = 0 ] || exit "$rc"

# The broker is started by the world and the tests on their own ports, never as a system service.
echo "install-deps: done"
