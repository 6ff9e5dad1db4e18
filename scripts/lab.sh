# A small network of our own for trying the utility end to end, made of network namespaces:
#   <prefix>-sw    a bridge that joins the others (nothing else lives here)
#   <prefix>-host  the utility's side: 10.77.0.1/24, its only interface besides loopback
#   <prefix>-u1    a unit: 10.77.0.11/24
#   <prefix>-u2    a unit: 10.77.0.12/24
#   <prefix>-u3    a unit running its boot loader: 10.77.0.13/24
# Nothing is added to the machine's own namespace: the veth pairs are moved into the lab at once, and
# deleting the namespaces deletes them. Source this file, then call lab_up / lab_down with a prefix.
# lab_up takes another network as its second argument (e.g. 10.77.2 for 10.77.2.1, .11, .12, .13), so
# several labs side by side can stand for several sites.

LAB_NET=10.77.0
LAB_HOST_ADDRESS=$LAB_NET.1
LAB_UNIT_ADDRESSES=("$LAB_NET.11" "$LAB_NET.12" "$LAB_NET.13")

# Why the lab cannot be made here, or nothing when it can.
lab_unavailable() {
  [ "$(id -u)" -eq 0 ] || { echo "needs root to create network namespaces"; return; }
  command -v ip >/dev/null || { echo "needs iproute2 (the ip command)"; return; }
  local probe="varnel-probe-$$" error
  if ! error=$(ip netns add "$probe" 2>&1); then
    echo "this machine does not allow network namespaces (ip netns add: ${error:-failed})"
    return
  fi
  # Running a program inside one remounts / as a slave, which fails where / is no mount point (a plain
  # chroot): the lab could be made but nothing could run in it.
  if ! error=$(ip netns exec "$probe" true 2>&1); then
    echo "programs cannot run inside a network namespace here (ip netns exec: ${error:-failed})"
  fi
  ip netns del "$probe"
}

# Fails with the status of its first failing command, which says what went wrong; the caller removes
# whatever was made (lab_down). Each step returns by hand: callers write `lab_up ... || exit 1`, where
# set -e would not hold.
lab_up() {
  local prefix=$1 net=${2:-$LAB_NET} tag=${1: -6}
  ip netns add "$prefix-sw" || return
  ip -n "$prefix-sw" link set lo up || return
  ip -n "$prefix-sw" link add br0 type bridge || return
  ip -n "$prefix-sw" link set br0 up || return
  local names=(host u1 u2 u3) addresses=("$net.1" "$net.11" "$net.12" "$net.13") i
  for i in 0 1 2 3; do
    local ns="$prefix-${names[$i]}" outer="v${tag}${i}a" inner="v${tag}${i}b"
    ip netns add "$ns" || return
    ip -n "$ns" link set lo up || return
    # Create the pair inside the bridge's namespace, so it never appears in the machine's own.
    ip -n "$prefix-sw" link add "$outer" type veth peer name "$inner" netns "$ns" || return
    ip -n "$prefix-sw" link set "$outer" master br0 up || return
    ip -n "$ns" link set "$inner" name eth0 || return
    ip -n "$ns" addr add "${addresses[$i]}/24" dev eth0 || return
    ip -n "$ns" link set eth0 up || return
  done
}

lab_down() {
  local prefix=$1 ns
  for ns in host u1 u2 u3 sw; do ip netns del "$prefix-$ns" 2>/dev/null || true; done
}

# Waits until each simulated unit whose output goes to one of the given logs says it listens, up to 5 s
# each; names the first that does not and fails.
lab_units_listening() {
  local log
  for log in "$@"; do
    for _ in $(seq 50); do grep -q listening "$log" 2>/dev/null && break; sleep 0.1; done
    grep -q listening "$log" 2>/dev/null || { echo "a simulated unit did not start (its log: $log)" >&2; return 1; }
  done
}
