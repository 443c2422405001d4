#!/usr/bin/env bash
# Test hosts for vorl::mpi on one machine: network namespaces joined by a
# bridge, each link delayed, and Open MPI over TCP between them, launched
# without ssh.
#
#   bench/mpi_hosts.sh up HOSTS [DELAY_MS [JITTER_MS]]   make them
#   bench/mpi_hosts.sh run RANKS PROGRAM [ARGS...]        one rank per host
#   bench/mpi_hosts.sh ping                               round trip h0 -> h1
#   bench/mpi_hosts.sh down                               remove everything
#   bench/mpi_hosts.sh bench [BUILD_DIR] [HOSTS]          up, run the hosts
#                                                         rows and the tests,
#                                                         down (also on
#                                                         failure)
#
# Host i is the namespace vorlmpi-hI with the address 10.77.0.(I+1) on its
# eth0. Every host's link runs through a hub (vde_switch) and a wirefilter
# that delays what goes to the host by DELAY_MS +- JITTER_MS (by default
# 1 ms): a one-way trip between two hosts crosses the sender's link
# undelayed and the receiver's delayed. wirefilter releases packets on a
# millisecond clock: a jitter below a millisecond lets packets through
# undelayed, and the delay itself comes out at 1 to 2 ms (a round trip of
# 2.0 to 2.8 ms for 1 ms), which is as much spread as a jitter would give.
# The kernel's own delay discipline is not needed. Needs
# root, iproute2 and vde2 (apt-get install iproute2 vde2). `up` first
# removes what an earlier run left; every step is undone by `down`, and
# `bench` calls it however it ends.
#
# mpiexec runs in host 0 and starts one Open MPI daemon in each other host
# through this script as its remote shell (`agent`, below): the daemon runs
# in that host's namespace (and its own host name), so ranks on different
# hosts meet only over the delayed TCP links.
set -euo pipefail

prefix=vorlmpi
net="${prefix}-net"
state=/tmp/${prefix}-hosts
self="$(readlink -f "$0")"

host_ns() { echo "${prefix}-h$1"; }
host_ip() { echo "10.77.0.$(($1 + 1))"; }

down() {
  if [[ -d "$state" ]]; then
    for pid in "$state"/*.pid; do
      [[ -e "$pid" ]] || continue
      kill "$(cat "$pid")" 2>/dev/null || true
    done
  fi
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep "^${prefix}-" || true); do
    # What still runs in the namespace (wirefilter, vde_switch, daemons).
    for pid in $(ip netns pids "$ns" 2>/dev/null || true); do
      kill "$pid" 2>/dev/null || true
    done
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$state"
}

up() {
  local hosts="$1" delay="${2:-1}" jitter="${3:-0}"
  command -v vde_switch >/dev/null && command -v wirefilter >/dev/null || {
    echo "mpi_hosts.sh: vde_switch and wirefilter are needed (apt-get install vde2)" >&2
    exit 1
  }
  down
  mkdir -p "$state"
  local spread=""
  [[ "$jitter" == 0 ]] || spread="+${jitter}"
  ip netns add "$net"
  ip -n "$net" link set lo up
  ip -n "$net" link add core type bridge
  ip -n "$net" link set core up
  for ((i = 0; i < hosts; i++)); do
    local ns
    ns=$(host_ns "$i")
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    ip link add "vm${i}e" netns "$ns" type veth peer name "vm${i}p" netns "$net"
    ip -n "$ns" link set "vm${i}e" name eth0
    ip -n "$ns" addr add "$(host_ip "$i")/24" dev eth0
    ip -n "$ns" link set eth0 up
    # The host's link: its veth and tap A on a bridge of their own; the hub
    # on A, the wirefilter between the hub and tap B, and B on the core bridge.
    ip -n "$net" link add "br${i}" type bridge
    ip -n "$net" tuntap add dev "ta${i}" mode tap
    ip -n "$net" tuntap add dev "tb${i}" mode tap
    ip -n "$net" link set "vm${i}p" master "br${i}"
    ip -n "$net" link set "ta${i}" master "br${i}"
    ip -n "$net" link set "tb${i}" master core
    for dev in "vm${i}p" "ta${i}" "tb${i}" "br${i}"; do
      ip -n "$net" link set "$dev" up
    done
    ip netns exec "$net" vde_switch --daemon --hub --tap "ta${i}" \
      --sock "$state/hub${i}" --pidfile "$state/hub${i}.pid" \
      </dev/null >"$state/hub${i}.log" 2>&1
    ip netns exec "$net" setsid -f sh -c \
      "echo \$\$ > '$state/wire${i}.pid'; sleep infinity | exec wirefilter -v '$state/hub${i}:tap://tb${i}' -d 'RL${delay}${spread}'" \
      </dev/null >"$state/wire${i}.log" 2>&1
  done
  # Static neighbour entries: no ARP on a delayed link under load.
  for ((i = 0; i < hosts; i++)); do
    local mac
    mac=$(ip -n "$(host_ns "$i")" -o link show eth0 | sed 's/.*link\/ether \([^ ]*\).*/\1/')
    for ((j = 0; j < hosts; j++)); do
      ((i == j)) && continue
      ip -n "$(host_ns "$j")" neigh replace "$(host_ip "$i")" lladdr "$mac" dev eth0 nud permanent
    done
  done
  echo "$hosts" >"$state/hosts"
  # The links are there once a packet crosses.
  for ((i = 1; i < hosts; i++)); do
    local tries=0
    until ip netns exec "$(host_ns 0)" ping -c 1 -W 1 "$(host_ip "$i")" >/dev/null 2>&1; do
      tries=$((tries + 1))
      if ((tries > 20)); then
        echo "mpi_hosts.sh: host $i does not answer" >&2
        exit 1
      fi
    done
  done
}

# Open MPI's remote shell: `agent HOST COMMAND...` runs COMMAND in the
# namespace of the host with that address, under a host name of its own.
agent() {
  local host="$1" i
  shift
  i=$(( ${host##*.} - 1 ))
  exec ip netns exec "$(host_ns "$i")" unshare --uts sh -c \
    "hostname vorlmpi-h$i; exec $*"
}

run() {
  local ranks="$1"
  shift
  local hosts
  hosts=$(cat "$state/hosts" 2>/dev/null || echo 0)
  if ((ranks > hosts)); then
    echo "mpi_hosts.sh: $ranks ranks but $hosts hosts (run up first)" >&2
    exit 1
  fi
  local list="" i
  for ((i = 0; i < ranks; i++)); do
    list+="${list:+,}$(host_ip "$i"):1"
  done
  export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
  ip netns exec "$(host_ns 0)" unshare --uts sh -c 'hostname vorlmpi-h0; exec "$@"' sh \
    timeout -k 10 900 mpiexec -n "$ranks" --host "$list" \
    --mca plm_rsh_agent "$self agent" \
    --mca btl tcp,self --mca btl_tcp_if_include 10.77.0.0/24 \
    --mca oob_tcp_if_include 10.77.0.0/24 --mca pml ob1 --bind-to none \
    "$@"
}

ping_h1() {
  ip netns exec "$(host_ns 0)" ping -c 20 -i 0.05 "$(host_ip 1)" | tail -1
}

bench() {
  local build="${1:-out/default}" hosts="${2:-4}"
  trap down EXIT
  up "$hosts"
  echo "round trip, host 0 to host 1: $(ping_h1)"
  local test="$build/mpi_test" b="$build/bench/vorl_mpi_bench"
  # Every value and fault case of the tests, across hosts.
  run 2 "$test"
  run "$hosts" "$test"
  # The rows across hosts: a hop against raw MPI and the fixed cost of a
  # run on 2 hosts, the wide graph on 1, 2 and 4 ranks.
  local rows=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true
    --benchmark_enable_random_interleaving=true)
  run 2 "$b" "${rows[@]}" --benchmark_out="$build/bench/mpi_hosts_2.json" \
    --benchmark_filter='BM_Mpi(Value|Raw)PingPong|BM_MpiWide/ranks:1/|BM_MpiWideRunHere'
  run "$hosts" "$b" "${rows[@]}" --benchmark_out="$build/bench/mpi_hosts_${hosts}.json" \
    --benchmark_filter='BM_MpiWide/ranks:./task_us:100'
}

case "${1:-}" in
  up) shift; up "$@" ;;
  down) down ;;
  run) shift; run "$@" ;;
  ping) ping_h1 ;;
  agent) shift; agent "$@" ;;
  bench) shift; bench "$@" ;;
  *)
    sed -n '2,27p' "$0" >&2
    exit 2
    ;;
esac
