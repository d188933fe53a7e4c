#!/usr/bin/env bash
# The demo's own network: runs kestrova-desktop --demo inside network and mount namespaces made
# for it, so that the capture it starts acts on them alone and the machine's own network and
# files are never touched. The client side (where the session captures) is joined by a veth pair
# to a destination namespace holding 10.200.0.2 and fd00:200::2, where a small HTTP server and a
# UDP echo run. Everything goes when the demo ends. Needs root (as the capture itself does).
#
#   scripts/demo.sh BUILD_DIR
set -euo pipefail

build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

if [[ ${KESTROVA_DEMO_INSIDE:-} != 1 ]]; then
    if [[ $(id -u) -ne 0 ]]; then
        echo "make demo needs root: it makes network namespaces and installs the capture" >&2
        exit 1
    fi
    exec env KESTROVA_DEMO_INSIDE=1 unshare --net --mount --propagation private -- \
        bash "$here/demo.sh" "$build"
fi

state=$(mktemp -d /tmp/kestrova-demo.XXXXXX)
far="$state/destination"
cleanup() {
    jobs -p | xargs -r kill 2>/dev/null || true
    umount "$far" /etc "$state/etc" 2>/dev/null || true
    rm -rf "$state"
}
trap cleanup EXIT

# The installed extension's system folder, and the group database that root's prepare adds the
# capture group to, private to this demo: the folder a fresh tmpfs, /etc an overlay whose changes
# stay in memory.
system_folder=/usr/local/libexec/kestrova-capture
mkdir -p "$system_folder"
mount -t tmpfs -o mode=0755 kestrova-demo "$system_folder"
mkdir "$state/etc"
mount -t tmpfs -o mode=0700 kestrova-demo "$state/etc"
mkdir "$state/etc/upper" "$state/etc/work"
mount -t overlay kestrova-demo \
    -o "lowerdir=/etc,upperdir=$state/etc/upper,workdir=$state/etc/work" /etc

ip link set lo up
# The destination namespace, kept by a file of this demo's private mount table.
touch "$far"
unshare --net="$far" true
in_far() { nsenter --net="$far" "$@"; }
in_far ip link add kfar type veth peer name knear netns $$
ip addr add 10.200.0.1/24 dev knear
ip -6 addr add fd00:200::1/64 dev knear nodad
ip link set knear up
in_far ip link set lo up
in_far ip addr add 10.200.0.2/24 dev kfar
in_far ip -6 addr add fd00:200::2/64 dev kfar nodad
in_far ip link set kfar up

# The destination's services: one page over HTTP, and a UDP echo.
body='a page served by 10.200.0.2\n'
printf "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n$body" \
    "$(printf "$body" | wc -c)" > "$state/response"
# The request is read to its end first: a server that closes with a request unread resets the
# connection, and the client may lose the page.
cat > "$state/serve" <<SERVE
while IFS= read -r line; do
    case "\$line" in ''|\$(printf '\r')) break ;; esac
done
cat "$state/response"
SERVE
in_far socat -T 5 TCP-LISTEN:8080,reuseaddr,fork EXEC:"sh $state/serve" \
    </dev/null >/dev/null 2>&1 &
in_far socat -T 5 UDP-RECVFROM:5353,reuseaddr,fork PIPE </dev/null >/dev/null 2>&1 &
for _ in $(seq 200); do
    in_far ss -ltnH 'sport = :8080' | grep -q . && in_far ss -lunH 'sport = :5353' | grep -q . && break
    sleep 0.01  # nothing announces a listener that is up
done

XDG_STATE_HOME="$state" "$build/bin/kestrova-desktop" --demo \
    --fetch http://10.200.0.2:8080/ --udp 10.200.0.2:5353
