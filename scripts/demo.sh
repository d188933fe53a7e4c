#!/usr/bin/env bash
# The demo's own network: runs kestrova-desktop --demo in a corner of the machine of its own
# (scripts/isolated.sh), so that the capture it starts acts on it alone and the machine's own
# network, files and groups are never touched. The client side (where the session captures) is
# joined by a veth pair to a destination namespace holding 10.200.0.2 and fd00:200::2, where a
# small HTTP server and a UDP echo run. Everything goes when the demo ends. Needs root (as the
# capture itself does).
#
#   scripts/demo.sh BUILD_DIR
set -euo pipefail

build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

if [[ ${KESTROVA_DEMO_INSIDE:-} != 1 ]]; then
    exec env KESTROVA_DEMO_INSIDE=1 bash "$here/isolated.sh" bash "$here/demo.sh" "$build"
fi

state=$(mktemp -d /tmp/kestrova-demo.XXXXXX)
far="$state/destination"
cleanup() {
    jobs -p | xargs -r kill 2>/dev/null || true
    umount "$far" 2>/dev/null || true
    rm -rf "$state"
}
trap cleanup EXIT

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
