#!/usr/bin/env bash
# Installs what the build needs on a fresh Debian 12 machine and creates the
# fixed folder the system uses for its sockets and locks. Safe to run again.
set -euo pipefail

packages=(
    cmake ninja-build g++ make
    libboost1.81-dev        # Boost.Asio: coroutines, strands, Unix-domain sockets
    nlohmann-json3-dev      # JSON reading and writing
    libprotobuf-dev protobuf-compiler  # engine flow messages
    libssl-dev              # HMAC-SHA256, Ed25519, random challenges
    libgtest-dev            # tests
    libbenchmark-dev        # benchmarks
    clang libclang-rt-14-dev           # fuzz targets: clang 14 and its libFuzzer runtime (make fuzz)
    libnftables-dev         # capture: the extension's own nftables table (TPROXY rules)
    libmnl-dev              # capture: policy routing for the capture mark (rtnetlink)
    libcap-dev              # capture: file capabilities of the installed extension
    libbpf-dev bpftool llvm # capture: the kernel programs that name each flow's process (libbpf,
                            # vmlinux.h and the skeleton made at build time, llvm-strip; clang above)
    iproute2 curl socat     # the demo's namespaces and client, the benchmarks' comparison relay
    libcli11-dev            # the reference tools' command lines
    scdoc                   # man pages (man/*.scd)
    dpkg-dev file lintian   # make package: dpkg-shlibdeps, the package test's checks, lintian
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
    sudo_cmd=()
    [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y "${missing[@]}"
fi

# The engine socket, the extensions' control sockets and the operation lock live
# under the fixed shared folder /private/tmp, which every user's processes reach
# by the same path; a Debian system has no such folder, so make one like /tmp
# (world-writable, sticky).
if [[ ! -d /private/tmp ]]; then
    sudo_cmd=()
    [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" mkdir -p /private/tmp
    "${sudo_cmd[@]}" chmod 1777 /private/tmp
fi
