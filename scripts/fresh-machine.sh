#!/usr/bin/env bash
# A machine that has never seen the project's packages, to try the README's
# commands on: a minimal Debian bookworm made by debootstrap, copied afresh for
# each try, with a clean clone of the repository in /root/velmora, where a
# command runs as root (as CI runs it). Not run by make test; needs root.
#
#   scripts/fresh-machine.sh base BASE
#       debootstrap --variant=minbase bookworm into BASE (once; a few minutes).
#   scripts/fresh-machine.sh run BASE MACHINE [COMMIT] -- COMMAND...
#       copies BASE to MACHINE (which must not exist), clones this repository
#       at COMMIT (default HEAD) into MACHINE/root/velmora and runs COMMAND
#       there under bash -c, in the chroot, with /proc, /sys and /dev mounted in
#       a mount namespace of its own (the mounts go when the command ends).
#       The exit status is the command's.
#   scripts/fresh-machine.sh again MACHINE -- COMMAND...
#       runs a further command on a machine made by run (the same one: what the
#       first command installed and built is still there).
# Environment:
#   FRESH_MIRROR   the Debian mirror (default http://deb.debian.org/debian)
#   FRESH_CPUS     a taskset CPU list the command is pinned to, e.g. 6,7
#   FRESH_NETNS=1  the command in a network namespace of its own with only
#                  loopback (no apt or npm then: install the packages first)
#   FRESH_CA_FILE  certificates npm is to trust besides its own (the CA of a
#                  TLS-inspecting proxy between this site and the registry):
#                  copied in, named by NODE_EXTRA_CA_CERTS in the chroot.
#                  Default: the file this machine's NODE_EXTRA_CA_CERTS names.
#
# Example, the README's order on two cores:
#   scripts/fresh-machine.sh base /var/tmp/fresh/base
#   FRESH_CPUS=6,7 scripts/fresh-machine.sh run /var/tmp/fresh/base /var/tmp/fresh/m1 -- 'timeout 600 make run'
#   FRESH_CPUS=6,7 scripts/fresh-machine.sh again /var/tmp/fresh/m1 -- 'make test'
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)

usage() { sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "fresh-machine: run as root (debootstrap, chroot, mounts)" >&2; exit 2; }

# enter MACHINE COMMAND: COMMAND under bash -c in the chroot, in /root/velmora.
enter() {
  local machine=$1 command=$2
  local pin=() unshare_flags=(-m --propagation slave)
  [ -n "${FRESH_CPUS:-}" ] && pin=(taskset -c "$FRESH_CPUS")
  [ "${FRESH_NETNS:-0}" = 1 ] && unshare_flags+=(-n)
  cp /etc/resolv.conf "$machine/etc/resolv.conf"
  local ca=${FRESH_CA_FILE-${NODE_EXTRA_CA_CERTS:-}} ca_env=()
  if [ -n "$ca" ]; then
    mkdir -p "$machine/etc/ssl"
    cp "$ca" "$machine/etc/ssl/site-ca.pem"
    ca_env=(NODE_EXTRA_CA_CERTS=/etc/ssl/site-ca.pem)
  fi
  "${pin[@]}" unshare "${unshare_flags[@]}" bash -c '
    set -e
    m=$1
    [ -n "$2" ] && ip link set lo up 2>/dev/null || true
    mount -t proc proc "$m/proc"
    mount --rbind /sys "$m/sys"
    mount --rbind /dev "$m/dev"
    mount -t tmpfs tmpfs "$m/dev/shm"
    mount -t tmpfs tmpfs "$m/run"
    exec chroot "$m" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 CI=true \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "${@:4}" \
      bash -c "cd /root/velmora && $3"
  ' fresh "$machine" "${FRESH_NETNS:-}" "$command" "${ca_env[@]}"
}

case "${1:-}" in
  base)
    [ $# = 2 ] || usage
    command -v debootstrap >/dev/null || apt-get install -y -qq debootstrap
    debootstrap --variant=minbase bookworm "$2" "${FRESH_MIRROR:-http://deb.debian.org/debian}"
    # What Debian's installer writes and debootstrap leaves out.
    printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$2/etc/hosts"
    ;;
  run)
    [ $# -ge 5 ] || usage
    base=$2 machine=$3 commit=HEAD
    shift 3
    if [ "$1" != -- ]; then commit=$1; shift; fi
    [ "${1:-}" = -- ] || usage
    shift
    [ -d "$base/usr/bin" ] || { echo "fresh-machine: $base is no base (make it with: $0 base $base)" >&2; exit 2; }
    [ ! -e "$machine" ] || { echo "fresh-machine: $machine exists; name a new one" >&2; exit 2; }
    cp -a "$base" "$machine"
    git clone -q --no-hardlinks "$repo" "$machine/root/velmora"
    git -C "$machine/root/velmora" checkout -q "$(git -C "$repo" rev-parse "$commit")"
    echo "fresh-machine: $machine at $(git -C "$machine/root/velmora" log --oneline -1)"
    enter "$machine" "$*"
    ;;
  again)
    [ $# -ge 4 ] && [ "$3" = -- ] || usage
    machine=$2
    shift 3
    enter "$machine" "$*"
    ;;
  *) usage ;;
esac
