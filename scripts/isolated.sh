#!/usr/bin/env bash
# Runs a command in a corner of the machine of its own, for what starts capture sessions outside
# the tests (the demo, the soak): network and mount namespaces of its own with only a loopback
# interface, the extension's system folder on a fresh tmpfs and /etc behind an overlay whose
# changes stay in memory (root's prepare adds the capture group there). The machine's network, its
# installed files and its groups are never touched; everything goes when the command ends.
# Needs root, as capture does.
#
#   scripts/isolated.sh COMMAND [ARGUMENTS...]
set -euo pipefail

if [[ ${KESTROVA_ISOLATED:-} != 1 ]]; then
    if [[ $(id -u) -ne 0 ]]; then
        echo "this needs root: it makes namespaces and installs the capture" >&2
        exit 1
    fi
    exec env KESTROVA_ISOLATED=1 unshare --net --mount --propagation private -- \
        bash "$(cd "$(dirname "$0")" && pwd)/$(basename "$0")" "$@"
fi

ip link set lo up
system_folder=/usr/local/libexec/kestrova-capture
mkdir -p "$system_folder"
mount -t tmpfs -o mode=0755 kestrova-isolated "$system_folder"
changes=$(mktemp -d /tmp/kestrova-etc.XXXXXX)
mount -t tmpfs -o mode=0700 kestrova-isolated "$changes"
mkdir "$changes/upper" "$changes/work"
mount -t overlay kestrova-isolated -o "lowerdir=/etc,upperdir=$changes/upper,workdir=$changes/work" /etc
# The overlay keeps its changes; the folder's name on /tmp is not needed any more.
umount -l "$changes" 2>/dev/null || true
rmdir "$changes" 2>/dev/null || true
exec "$@"
