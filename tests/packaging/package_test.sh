#!/usr/bin/env bash
# The Debian packages of this build folder, unpacked into a temporary root: what they declare, the
# signatures at their installed paths, the maintainer script, the man pages, and the installed
# system at work (prepare installs the extension shipped beside the installed helper; status).
# Runs as root through kestrova-test-isolated, so the group, the system folder and the operation
# lock it touches are the test's own.
#
#   package_test.sh BUILD_DIR
set -euo pipefail

build=$1
work=$(mktemp -d /tmp/kestrova-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}
# Whether TEXT holds a line matching PATTERN. Not `producer | grep -q`: grep leaves at the first
# match, and the producer's SIGPIPE would fail the pipeline under pipefail.
holds() {
    grep -q -- "$2" <<<"$1"
}

# The build's own binaries, installed, stripped and signed by cpack; nothing is rebuilt. This build
# trusts the development anchor, so the package is declared a development one.
if ! cpack --config "$build/CPackConfig.cmake" -B "$work/out" -D KESTROVA_DEV_PACKAGE=ON \
        >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    echo "FAILED: cpack" >&2
    exit 1
fi

root=$work/root
version=""
for package in kestrova-capture kestrova-capture-tools; do
    deb=$(find "$work/out" -maxdepth 1 -name "${package}_*.deb")
    [[ -f $deb ]] || { echo "FAILED: no package $package" >&2; exit 1; }
    dpkg-deb -x "$deb" "$root"
    dpkg-deb -e "$deb" "$work/control-$package"
    version=$(dpkg-deb -f "$deb" Version)
    holds "$(dpkg-deb -f "$deb" Description)" 'DEVELOPMENT PACKAGE' ||
        fail "$package does not say it is a development package"
done

# Dependencies from the shared libraries the programs link, and the tools on their capture.
capture_depends=$(dpkg-deb -f "$work"/out/kestrova-capture_*.deb Depends)
for library in passwd libc6 libstdc++6 libssl3 libprotobuf libnftables1 libmnl0 libcap2 libbpf1; do
    [[ $capture_depends == *"$library"* ]] || fail "kestrova-capture does not depend on $library: $capture_depends"
done
tools_depends=$(dpkg-deb -f "$work"/out/kestrova-capture-tools_*.deb Depends)
[[ $tools_depends == *"kestrova-capture (= $version)"* ]] ||
    fail "kestrova-capture-tools does not depend on kestrova-capture (= $version): $tools_depends"

# Every executable is stripped and every signed one verifies, at its installed path, as what it is.
programs=$root/usr/libexec/kestrova-capture
codesign=$root/usr/bin/kestrova-codesign
while IFS= read -r -d '' file; do
    if holds "$(file -b "$file")" 'not stripped'; then
        fail "$file is not stripped"
    fi
done < <(find "$root" -type f -perm -u+x -print0)
signed=(
    "com.kestrovaapp.network-capture:com.kestrovaapp.network-capture"
    "com.kestrovaapp.network-capture.extension:com.kestrovaapp.network-capture.extension"
    "kestrova-desktop:com.kestrovaapp.desktop"
    "kestrova-engine:com.kestrovaapp.network-capture.engine"
    "kestrova-soak:com.kestrovaapp.network-capture.soak"
)
for entry in "${signed[@]}"; do
    name=${entry%%:*}
    identifier=${entry#*:}
    "$codesign" verify --identifier "$identifier" "$programs/$name" >/dev/null ||
        fail "$programs/$name does not verify as $identifier"
done

# The links in bin lead to the programs beside the helper; --version names the build and anchor.
for tool in kestrova-desktop kestrova-engine kestrova-soak kestrova-codesign; do
    out=$("$root/usr/bin/$tool" --version) || fail "$tool --version failed"
    [[ $out == "$tool $version"*"signing anchor SHA256:"* ]] || fail "$tool --version: $out"
    page=$root/usr/share/man/man1/$tool.1.gz
    holds "$(zcat "$page")" "^\.TH \"$tool\" \"1\"" || fail "no man page $page"
done
holds "$(zcat "$root/usr/share/man/man8/com.kestrovaapp.network-capture.8.gz")" '^\.TH' ||
    fail "no man page of the helper"
[[ -s $root/usr/share/bash-completion/completions/kestrova-desktop ]] || fail "no bash completion"
completes() {  # completes WORDS... EXPECTED: the last word completed
    local expected=${*: -1}
    bash -c 'source "$0"; COMP_WORDS=("${@}"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
             _kestrova_desktop; echo "${COMPREPLY[*]}"' \
        "$root/usr/share/bash-completion/completions/kestrova-desktop" "${@:1:$#-1}" |
        grep -qx -- "$expected" || fail "completion of '${*:1:$#-1}' is not '$expected'"
}
completes kestrova-desktop run-h run-helper
completes kestrova-desktop --helper x st "status stop"
completes kestrova-desktop run-helper sta "start status"
for package in kestrova-capture kestrova-capture-tools; do
    [[ -s $root/usr/share/doc/$package/copyright ]] || fail "no copyright of $package"
done

# The maintainer script makes the capture group, once, and again harmlessly (in the test's own
# group database, which starts as the machine's).
if getent group kestrova-capture >/dev/null; then
    groupdel kestrova-capture
fi
for run in first second; do
    "$work/control-kestrova-capture/postinst" configure 2>/dev/null || fail "postinst configure ($run run)"
done
getent group kestrova-capture >/dev/null || fail "postinst made no group kestrova-capture"

# The installed system from its own root: prepare (as root) accepts the extension shipped beside the
# installed helper and installs it; status then reports an empty system.
state=$work/state
mkdir -m 0700 "$state"
XDG_STATE_HOME=$state "$root/usr/bin/kestrova-desktop" prepare >"$work/prepare.out" 2>&1 ||
    { cat "$work/prepare.out" >&2; fail "kestrova-desktop prepare from the installed root"; }
"$codesign" verify --identifier com.kestrovaapp.network-capture.extension \
    /usr/local/libexec/kestrova-capture/com.kestrovaapp.network-capture.extension >/dev/null ||
    fail "prepare installed no verified extension"
status=$(XDG_STATE_HOME=$state "$root/usr/bin/kestrova-desktop" run-helper status 2>"$work/status.err") ||
    { cat "$work/status.err" >&2; fail "status from the installed root"; }
[[ $status == '{"protocolVersion":1,"configured":0,"connected":false,"verifiedStopped":true}' ]] ||
    fail "status: $status"

((failures == 0)) || exit 1
echo "packages of version $version: all checks passed"
