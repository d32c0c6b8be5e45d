#!/bin/sh
# Installs every Debian package the build, the tests, the benchmarks and the demo need.
# This is the one place that lists packages. Safe to run again.
set -eu

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES="
    build-essential cmake pkg-config git ca-certificates
    qtbase5-dev qtbase5-dev-tools libqt5sql5-sqlite libqt5sql5-psql
    libssl-dev openssl zlib1g-dev
    libmupdf-dev mupdf-tools libfreetype-dev libjpeg-dev libopenjp2-7 libjbig2dec0 libgumbo1 libmujs2
    libtiff-dev libtiff-tools
    ghostscript poppler-utils libtasn1-doc
    xvfb xauth xdotool trayer x11-utils
    postgresql sqlite3
    squid tinyproxy curl libcurl4-openssl-dev
    apache2 apache2-utils lighttpd nginx-light
    python3 python3-websockets python3-wsproto python3-cryptography python3-gssapi gss-ntlmssp
    node-ws
    clang libclang-rt-14-dev
    bc faketime
"

export DEBIAN_FRONTEND=noninteractive
# Another install may hold the package manager's lock for a minute or more: wait for it.
WAIT_FOR_LOCK="-o DPkg::Lock::Timeout=300"
# shellcheck disable=SC2086
$SUDO apt-get $WAIT_FOR_LOCK update
# shellcheck disable=SC2086
$SUDO apt-get $WAIT_FOR_LOCK install -y --no-install-recommends $PACKAGES
