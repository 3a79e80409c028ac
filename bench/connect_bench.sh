#!/bin/bash
# Times connect-runner in the global mode against ss-server (with UDP relay) in namespaces of its
# own: each connect step (from its status line to the next), the connect and disconnect totals,
# and the recovery after SIGKILL (connect-runner --cleanup).  Medians of RUNS runs (5).
#
#   bench/connect_bench.sh [BUILD_DIR] [RUNS]        (root; needs ss-server, python3, curl)
#
# Everything runs in a mount and network namespace of its own with /etc an overlay: the machine's
# network and resolver settings are never touched, and traffic stays in the namespaces.
set -euo pipefail

case "${1:-}" in
-h | --help)
    sed -n 's/^#   /usage: /p' "$0"
    echo "Times connect-runner's connect steps, disconnect and recovery after SIGKILL; medians of RUNS (5)."
    exit 0
    ;;
-*)
    echo "connect_bench: unknown option $1" >&2
    sed -n 's/^#   /usage: /p' "$0" >&2
    exit 2
    ;;
esac
build=$(realpath "${1:-build}")
runs=${2:-5}
if [ "$(id -u)" != 0 ]; then
    echo "connect_bench: needs root (namespaces)" >&2
    exit 77
fi
for program in ss-server python3 curl ip; do
    command -v "$program" > /dev/null || { echo "connect_bench: needs $program" >&2; exit 77; }
done
[ -x "$build/connect-runner" ] || { echo "connect_bench: no $build/connect-runner" >&2; exit 2; }

if [ -z "${ZORVANE_CONNECT_BENCH_INSIDE:-}" ]; then
    exec env ZORVANE_CONNECT_BENCH_INSIDE=1 unshare --mount --net --propagation private "$0" "$build" "$runs"
fi

# ---- Inside the namespaces ----
work=$(mktemp -d /tmp/zorvane-connect-bench-XXXXXX)
mount -t tmpfs tmpfs "$work"
mkdir -p "$work"/{upper,overlay-work,pd/config,www,log}
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/upper,workdir=$work/overlay-work" /etc
umount -l /sys && mount -t sysfs sysfs /sys
ip link set lo up
printf 'nameserver 192.0.2.53\n' > /etc/resolv.conf

ns=zcb$$
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
    wait 2> /dev/null || true
    ip netns del "$ns" 2> /dev/null || true
    # The scratch folder sits in the machine's /tmp, under the mounts of this namespace alone.
    umount /etc 2> /dev/null || true
    umount -l "$work" 2> /dev/null || true
    rmdir "$work" 2> /dev/null || true
}
trap cleanup EXIT

ip netns add "$ns"
ip link add zc0 type veth peer name zc1 netns "$ns"
ip addr add 10.9.0.1/24 dev zc0
ip link set zc0 up
ip route add default via 10.9.0.2
ip -n "$ns" addr add 10.9.0.2/24 dev zc1
ip -n "$ns" link set zc1 up
ip -n "$ns" link set lo up
ip -n "$ns" addr add 10.77.0.1/32 dev lo
ip -n "$ns" addr add 10.53.0.1/32 dev lo

printf 'page\n' > "$work/www/page.txt"
ip netns exec "$ns" ss-server -s 10.9.0.2 -p 8388 -k secret -m aes-256-gcm -u > "$work/log/ss.log" 2>&1 &
pids+=($!)
ip netns exec "$ns" python3 -m http.server 8080 --bind 10.77.0.1 --directory "$work/www" > "$work/log/http.log" 2>&1 &
pids+=($!)
# A DNS server answering every A query with the target's address (the node's UDP test).
ip netns exec "$ns" python3 -c '
import socket, struct
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.53.0.1", 53))
while True:
    q, peer = s.recvfrom(4096)
    i = 12
    while q[i]:
        i += q[i] + 1
    qtype = struct.unpack(">H", q[i + 1:i + 3])[0]
    answer = struct.pack(">HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton("10.77.0.1") if qtype == 1 else b""
    s.sendto(q[:2] + struct.pack(">HHHHH", 0x8180, 1, 1 if answer else 0, 0, 0) + q[12:i + 5] + answer, peer)
' > "$work/log/dns.log" 2>&1 &
pids+=($!)

wait_for() {  # wait_for SECONDS COMMAND...
    local deadline=$((SECONDS + $1))
    shift
    until "$@" 2> /dev/null; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.05
    done
}
tcp_open() { timeout 1 bash -c "exec 3<>/dev/tcp/$1/$2"; }
wait_for 30 tcp_open 10.9.0.2 8388
wait_for 30 tcp_open 10.77.0.1 8080

(umask 077 && printf 'secret\n' > "$work/pd/node-password")
cat > "$work/pd/config/config.ini" << 'EOF'
[basic]
public_dns1=10.53.0.1
public_dns2=10.53.0.1
[endpoints]
tcp_test_url_1=http://10.77.0.1:8080/page.txt
udp_test_host_1=example.test
udp_test_dns_1=10.53.0.1:53
EOF

runner=("$build/connect-runner" --program-dir "$work/pd" --timestamps --type 6 --host 10.9.0.2 --port 8388
    --password-file "$work/pd/node-password" --method aes-256-gcm --protocol origin --obfs plain --mode global)
now_ms() { echo $(($(date +%s%N) / 1000000)); }
released() { ip link show velko1 | grep -q 'NO-CARRIER.*state DOWN'; }

# One run: connect, check the tunnel, then SIGINT (or SIGKILL and --cleanup).  Writes the
# runner's timed lines to $work/log/run-N.txt and "disconnect MS" or "recovery MS" after them.
run_once() {
    local n=$1 kill_it=$2 out="$work/log/run-$1.txt"
    wait_for 15 released || true
    "${runner[@]}" > "$out" 2> "$work/log/run-$n.err" &
    local pid=$!
    if ! wait_for 120 grep -q ' Connected!$' "$out"; then
        echo "connect_bench: run $n did not connect:" >&2
        cat "$out" "$work/log/run-$n.err" >&2
        return 1
    fi
    curl -sS --max-time 20 http://10.77.0.1:8080/page.txt > /dev/null
    local start
    start=$(now_ms)
    if [ "$kill_it" = 1 ]; then
        kill -KILL "$pid"
        wait "$pid" 2> /dev/null || true
        start=$(now_ms)
        "$build/connect-runner" --cleanup --program-dir "$work/pd"
        echo "recovery $(($(now_ms) - start))" >> "$out"
    else
        kill -INT "$pid"
        wait "$pid"
        echo "disconnect $(($(now_ms) - start))" >> "$out"
    fi
}

# A first run makes the adapter (the driver install) and is not counted.
run_once warmup 0
for i in $(seq 1 "$runs"); do run_once "$i" 0; done
for i in $(seq 1 "$runs"); do run_once "kill-$i" 1; done

python3 - "$work/log" "$runs" << 'EOF'
import statistics, sys
folder, runs = sys.argv[1], int(sys.argv[2])
steps, order = {}, []
def add(name, value):
    if name not in steps:
        steps[name] = []
        order.append(name)
    steps[name].append(value)
for i in range(1, runs + 1):
    lines = [l.rstrip("\n") for l in open(f"{folder}/run-{i}.txt")]
    timed = []
    for l in lines:
        ms, _, text = l.partition(" ")
        if ms.isdigit():
            timed.append((int(ms), text))
    at = {text: ms for ms, text in timed}
    for (ms, text), (next_ms, _) in zip(timed, timed[1:]):
        if text in ("Connected!", "DisConnecting..."):
            continue
        add(text, next_ms - ms)
    add("connect total (Please wait... to Connected!)", at["Connected!"] - at["Please wait while connecting..."])
    add("disconnect, worker (DisConnecting... to Disconnected!)", at["Disconnected!"] - at["DisConnecting..."])
    add("disconnect, SIGINT to exit", int(lines[-1].split()[1]))
for i in range(1, runs + 1):
    last = open(f"{folder}/run-kill-{i}.txt").read().splitlines()[-1]
    add("recovery after SIGKILL (--cleanup)", int(last.split()[1]))
width = max(len(n) for n in order)
print(f"{'step':<{width}}  {'median ms':>9}  {'min':>6}  {'max':>6}")
for name in order:
    v = steps[name]
    print(f"{name:<{width}}  {statistics.median(v):>9.0f}  {min(v):>6}  {max(v):>6}")
print(f"({runs} runs each)")
EOF
