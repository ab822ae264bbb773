#!/usr/bin/env bash
# Installs what the build needs on a Debian machine (skipped when present).
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config binutils libgtest-dev libgmock-dev libbenchmark-dev
          libtomlplusplus-dev libcli11-dev)
# Packaging and the install test: cpack's dependency scan, ELF inspection.
packages+=(dpkg-dev file)
# The Python binding: its tests, and installing it into a venv offline (the
# venv takes setuptools and wheel from the system, docs/python.md).
packages+=(python3-pytest python3-venv python3-setuptools python3-wheel)
# The node server and the remote transport: networking and TLS.
packages+=(libasio-dev libssl-dev)
# The walk of docs/pvnd.md asks the server's /health and /metrics with curl.
packages+=(curl)
# The TLS walk of docs/pvnd.md makes its certificates with the openssl program.
packages+=(openssl)
# pvnd under systemd: readiness, status and the watchdog (sd_notify).
packages+=(libsystemd-dev)
# The alarm and security services: their stores and password hashes.
packages+=(libsqlite3-dev libsodium-dev)
bash "$(dirname "$0")/install-packages.sh" "${packages[@]}"
