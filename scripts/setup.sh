#!/usr/bin/env bash
# Installs everything Zorvane needs on a fresh Debian 12 machine and builds it into build/.
# Run as root.  Extra arguments go to CMake's configure step (e.g. -DZORVANE_SANITIZE=ON).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
    echo "setup.sh installs Debian packages: run it as root" >&2
    exit 1
fi

PACKAGES=(
    # tool chain (clang and its runtime libraries build the fuzz targets: libFuzzer, ASan, UBSan)
    build-essential cmake ninja-build pkg-config dpkg-dev gettext clang-format clang libclang-rt-14-dev
    # libraries
    libcrypto++-dev libsodium-dev libjsoncpp-dev libcurl4-openssl-dev zlib1g-dev
    libc-ares-dev
    qt6-base-dev qt6-webengine-dev privoxy libgif-dev xdg-utils fonts-dejavu-core
    # tests
    libgtest-dev libgmock-dev googletest libbenchmark-dev iproute2 iputils-ping procps python3 openssl
    shadowsocks-libev dante-server microsocks curl ca-certificates libxcb1-dev
    # the smoke run of the windowed client on a virtual X display, with a window manager, a session
    # bus (also the system bus the tests give systemd-resolved) and gdbus to click the tray icon as a
    # panel does
    xvfb xdotool x11-utils openbox dbus-daemon libglib2.0-bin
)

export DEBIAN_FRONTEND=noninteractive
# Packages with daemons (privoxy, danted, ss-server) must not start them while installing:
# the tests start their own instances.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy"
    chmod 755 "$policy"
    trap 'rm -f "$policy"' EXIT
fi
apt-get update
apt-get install -y --no-install-recommends "${PACKAGES[@]}"

# lwIP comes as Debian's source package (2.1.3); the tunnel engine builds it with its own options
# and changes.  The source entry is derived from this machine's own apt configuration.
if [ ! -f .deps/lwip/src/core/tcp.c ]; then
    python3 scripts/derive-deb-src.py > /etc/apt/sources.list.d/zorvane-deb-src.sources
    apt-get update
    rm -rf .deps/lwip-src .deps/lwip
    mkdir -p .deps/lwip-src
    (cd .deps/lwip-src && apt-get source lwip)
    src=$(find .deps/lwip-src -mindepth 1 -maxdepth 1 -type d -name 'lwip-2.1.3*' | head -n 1)
    if [ -z "$src" ]; then
        echo "apt-get source lwip did not give lwIP 2.1.3" >&2
        exit 1
    fi
    mv "$src" .deps/lwip
    rm -rf .deps/lwip-src
fi

# systemd-resolved for the tests of the DNS settings: Debian's package of the same version as its
# shared library, unpacked into .deps/resolved and never installed (installing it would hand this
# machine's /etc/resolv.conf to a daemon that does not run here).  The tests run it in namespaces
# of their own, with a D-Bus system bus of their own.
if [ ! -x .deps/resolved/lib/systemd/systemd-resolved ]; then
    version=$(apt-cache policy systemd-resolved | awk '/Candidate:/ {print $2}')
    if [ -z "$version" ] || [ "$version" = "(none)" ]; then
        echo "apt knows no systemd-resolved package" >&2
        exit 1
    fi
    rm -rf .deps/resolved .deps/resolved-debs
    mkdir -p .deps/resolved-debs
    (cd .deps/resolved-debs && apt-get download "systemd-resolved=$version" "libsystemd-shared=$version")
    for deb in .deps/resolved-debs/*.deb; do dpkg-deb -x "$deb" .deps/resolved; done
    rm -rf .deps/resolved-debs
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build build -j"$(nproc)"
