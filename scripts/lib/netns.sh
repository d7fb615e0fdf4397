# Two network namespaces for live tests of prtc-gate, sourced by the live scripts.
#
# netns_up PREFIX: a client namespace and a server namespace joined by a veth pair. Client
# addresses 10.200.0.1 (redirected to the gate on :15021), .3 (redirected to a plain relay on
# :15022), .4 (straight to the servers) and fd00:200::1 (to the gate); server 10.200.0.2 and
# fd00:200::2, and 10.200.0.5, which the client reaches from .4 (straight) whatever the program
# binds to. Calls `skip` (the sourcing script's own) where namespaces cannot be made.
# C CMD... and S CMD... run a command in the client or server namespace. Processes whose pids
# the script adds to `pids` and everything left in the namespaces are removed by netns_down,
# which netns_up installs as the EXIT trap (with `work` removed unless keep=1).
#
# check NAME CMD...: one case; prints "<tag>: ok: NAME" or "<tag>: FAILED: NAME" and counts it
# in `passed` / `failed` (tag: $netns_tag).
# wait_port PORT: until something listens on PORT in the server namespace (10 s at most).

pids=()
passed=0
failed=0

C() { ip netns exec "$ns_c" "$@"; }
S() { ip netns exec "$ns_s" "$@"; }

check() {
  local name=$1
  shift
  if "$@"; then passed=$((passed + 1)); echo "$netns_tag: ok: $name"
  else failed=$((failed + 1)); echo "$netns_tag: FAILED: $name"; fi
}

wait_port() {
  local i
  for i in $(seq 1 100); do
    S ss -ltn "sport = :$1" | grep -q LISTEN && return 0
    sleep 0.1
  done
  echo "$netns_tag: nothing listens on port $1" >&2
  return 1
}

netns_down() {
  local pid ns
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  sleep 0.3
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null; done
  # Anything still running inside the namespaces was started by the script.
  for ns in "$ns_c" "$ns_s"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -9 2>/dev/null
    ip netns del "$ns" 2>/dev/null
  done
  ip link del "$veth_c" 2>/dev/null
  if [ "${keep:-0}" = 1 ]; then echo "$netns_tag: work directory $work"; else rm -rf "$work"; fi
}

netns_up() {
  local prefix=$1 id=$$
  ns_c=${prefix}c$id
  ns_s=${prefix}s$id
  veth_c=${prefix:0:3}c$id
  veth_s=${prefix:0:3}s$id
  trap netns_down EXIT
  trap 'exit 130' INT TERM
  ip netns add "$ns_c" 2>/dev/null || skip "cannot create network namespaces here"
  ip netns add "$ns_s" || skip "cannot create network namespaces here"
  ip link add "$veth_c" type veth peer name "$veth_s" || skip "cannot create a veth pair here"
  ip link set "$veth_c" netns "$ns_c"
  ip link set "$veth_s" netns "$ns_s"
  C ip link set lo up
  S ip link set lo up
  C ip addr add 10.200.0.1/24 dev "$veth_c"
  C ip addr add 10.200.0.3/24 dev "$veth_c"
  C ip addr add 10.200.0.4/24 dev "$veth_c"
  S ip addr add 10.200.0.2/24 dev "$veth_s"
  C ip addr add fd00:200::1/64 dev "$veth_c" nodad
  S ip addr add fd00:200::2/64 dev "$veth_s" nodad
  S ip addr add 10.200.0.5/24 dev "$veth_s"
  C ip link set "$veth_c" up
  S ip link set "$veth_s" up
  C ip route add 10.200.0.5/32 dev "$veth_c" src 10.200.0.4
  S nft -f - <<'EOF' || skip "nftables redirect not available"
table ip prtcgate {
  chain prerouting {
    type nat hook prerouting priority dstnat; policy accept;
    ip saddr 10.200.0.1 tcp dport != 15021 redirect to :15021
    ip saddr 10.200.0.3 tcp dport != 15022 redirect to :15022
  }
}
table ip6 prtcgate6 {
  chain prerouting {
    type nat hook prerouting priority dstnat; policy accept;
    ip6 saddr fd00:200::1 tcp dport != 15021 redirect to :15021
  }
}
EOF
}
