#!/usr/bin/env bash
# Proves the README's two set-up commands on a minimal Debian 12 root: a
# debootstrap'd bookworm (cached under /tmp), a clean clone of the current
# commit, `bash tools/test.sh`, then `bash tools/start.sh` under Xvfb until the
# program's window is up. Needs root and network access to the Debian mirror.
#   bash tools/fresh-check.sh            reuse the cached base root
#   bash tools/fresh-check.sh --fresh    make the base root anew
set -uo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

cache=/tmp/velmora-fresh
base=$cache/base
root=$cache/root
start_timeout=${START_TIMEOUT:-1800}
settle=15

die() { echo "fresh-check: $*" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || die "run as root (debootstrap and chroot need it)"
[[ ${1:-} == --fresh ]] && rm -rf "$base"

mounted=()
# Processes whose root is the chroot: the check's own, never another's.
in_root_pids() {
  local p
  for p in /proc/[0-9]*; do
    [[ $(readlink "$p/root" 2>/dev/null) == "$root" ]] && echo "${p#/proc/}"
  done
}
cleanup() {
  local i pids
  pids=$(in_root_pids); [[ -n $pids ]] && kill $pids 2>/dev/null && sleep 1
  pids=$(in_root_pids); [[ -n $pids ]] && kill -9 $pids 2>/dev/null
  for ((i=${#mounted[@]}-1; i>=0; i--)); do umount -l "${mounted[i]}" 2>/dev/null; done
  mounted=()
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The mirror that apt on this machine already uses.
mirror=$(sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null \
           | grep -v security | head -n1)
[[ -n $mirror ]] || mirror=$(awk '$1=="deb" && $0 !~ /security/ {print $2; exit}' /etc/apt/sources.list 2>/dev/null)
[[ -n $mirror ]] || mirror=http://deb.debian.org/debian

if [[ ! -f $base/.complete ]]; then
  if ! command -v debootstrap >/dev/null; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null \
      || die "cannot install debootstrap"
  fi
  echo "fresh-check: making a minimal Debian 12 root from $mirror"
  rm -rf "$base"; mkdir -p "$cache"
  debootstrap --variant=minbase bookworm "$base" "$mirror" >"$cache/debootstrap.log" 2>&1 \
    || die "debootstrap failed (see $cache/debootstrap.log)"
  # Same package sources as this machine, so the versions match.
  if compgen -G "/etc/apt/sources.list.d/*.sources" >/dev/null; then
    rm -f "$base/etc/apt/sources.list"
    cp /etc/apt/sources.list.d/*.sources "$base/etc/apt/sources.list.d/"
  fi
  touch "$base/.complete"
fi

echo "fresh-check: copying the cached root and a clean clone of $(git rev-parse --short HEAD)"
rm -rf "$root"
cp -a "$base" "$root" || die "cannot copy the cached root"
git clone -q --no-hardlinks "$repo" "$root/root/velmora" || die "cannot clone $repo"
git -C "$root/root/velmora" checkout -q "$(git rev-parse HEAD)"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null

for m in proc dev dev/pts sys; do
  mkdir -p "$root/$m"
  case $m in
    proc) mount -t proc proc "$root/proc" ;;
    sys) mount -t sysfs sys "$root/sys" ;;
    *) mount --bind "/$m" "$root/$m" ;;
  esac || die "cannot mount /$m"
  mounted+=("$root/$m")
done

in_root() { chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }

echo "fresh-check: step 1, bash tools/test.sh (log: $cache/test.log)"
if in_root bash -c 'cd /root/velmora && bash tools/test.sh' >"$cache/test.log" 2>&1; then
  echo "fresh-check: step 1 passed: $(grep -E 'tests passed|tests failed' "$cache/test.log" | paste -sd ";" -)"
  test_ok=1
else
  echo "fresh-check: step 1 FAILED; the log ends:"; tail -n 30 "$cache/test.log"
  test_ok=0
fi

echo "fresh-check: step 2, xvfb-run -a bash tools/start.sh (log: $cache/start.log)"
in_root bash -c 'cd /root/velmora && exec xvfb-run -a bash tools/start.sh' >"$cache/start.log" 2>&1 &
starter=$!
start_ok=0
for ((t=0; t<start_timeout; t+=5)); do
  if ! kill -0 "$starter" 2>/dev/null; then break; fi
  pid=
  for p in $(in_root_pids); do
    { tr '\0' ' ' <"/proc/$p/cmdline"; } 2>/dev/null | grep -q '^build/release/app/velmora' && pid=$p
  done
  if [[ -n $pid ]]; then
    sleep "$settle"
    if kill -0 "$pid" 2>/dev/null; then start_ok=1; fi
    break
  fi
  sleep 5
done
pids=$(in_root_pids); [[ -n $pids ]] && kill $pids 2>/dev/null
wait "$starter" 2>/dev/null
if ((start_ok)); then
  echo "fresh-check: step 2 passed: the program was up after ${settle} s"
else
  echo "fresh-check: step 2 FAILED; the log ends:"; tail -n 30 "$cache/start.log"
fi

cleanup
if ((test_ok && start_ok)); then echo "fresh-check: both steps passed"; exit 0; fi
echo "fresh-check: failed"; exit 1
