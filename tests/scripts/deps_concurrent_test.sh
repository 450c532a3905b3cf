#!/usr/bin/env bash
# Two runs of scripts/deps.sh at the same time both succeed, while another
# package manager holds apt's package-list lock for a moment. apt-get and
# dpkg-query are stand-ins on PATH: the list lock fails at once when held, as
# apt's does, and an install marks the packages installed.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/installed"

cat >"$work/bin/dpkg-query" <<'STUB'
#!/bin/sh
shift 2  # -W -f=...
for pkg; do
  [ -e "$STUB_STATE/installed/$pkg" ] && printf '%s install ok installed\n' "$pkg"
done
exit 0
STUB
cat >"$work/bin/apt-get" <<'STUB'
#!/usr/bin/env bash
exec 8>>"$STUB_STATE/lists.lock"
if ! flock -n 8; then
  echo "E: Could not get lock $STUB_STATE/lists.lock" >&2
  exit 100
fi
for arg in "$@"; do
  case "$arg" in
    update) sleep 0.3 ;;
    install) installing=1 ;;
    -*|-q) ;;
    *) [ -n "${installing:-}" ] && touch "$STUB_STATE/installed/$arg" ;;
  esac
done
echo "$*" >>"$STUB_STATE/calls"
STUB
chmod +x "$work/bin/dpkg-query" "$work/bin/apt-get"

export STUB_STATE="$work" PATH="$work/bin:$PATH"
export KELVARAN_DEPS_LOCK="$work/deps.lock" KELVARAN_DEPS_RETRY_SECONDS=0.2

# Another package manager holds the list lock for a second.
( exec 8>>"$work/lists.lock"; flock 8; sleep 1 ) &
holder=$!
sleep 0.1
bash "$root/scripts/deps.sh" >"$work/one.log" 2>&1 &
one=$!
bash "$root/scripts/deps.sh" >"$work/two.log" 2>&1 &
two=$!
status=0
wait "$one" || { echo "first run failed:"; cat "$work/one.log"; status=1; }
wait "$two" || { echo "second run failed:"; cat "$work/two.log"; status=1; }
wait "$holder"
installs=$(grep -c ' install ' "$work/calls" || true)
if [ "$installs" != "1" ]; then
  echo "expected one install, saw $installs:"; cat "$work/calls"; status=1
fi
[ -e "$work/installed/cmake" ] || { echo "cmake not installed"; status=1; }
exit "$status"
