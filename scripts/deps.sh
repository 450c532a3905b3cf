#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Kelvaran needs.
# Safe to run again and to run twice at once: packages already present are
# skipped, apt-get update runs only when something is missing, one run at a
# time installs, and apt's lock failures are retried.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache clang-16 libclang-rt-16-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  libimgui-dev libstb-dev libglfw3-dev libgl-dev libfreetype-dev
  libssh-dev libssl-dev liblua5.4-dev zlib1g-dev freerdp2-dev
  libutf8proc-dev libre2-dev libpcre2-dev libsecret-1-dev libfontconfig-dev
  # fonts embedded at build time, icons rasterised at build time
  fonts-inter fonts-dejavu-core librsvg2-bin
  # installed fonts the terminal falls back to (through fontconfig) for
  # characters its own fonts lack: CJK and Hangul; DejaVu for the rest
  fonts-wqy-microhei
  # the VGA bitmap font, converted at build time
  console-setup-linux
  # benchmark-only comparison libraries, and the key latency bench's X test
  # extension and the terminal it compares with; the RDP frame bench counts
  # xfreerdp's window updates with the X damage extension; the VNC tab bench
  # compares with TigerVNC's viewer; the flood bench floods Alacritty beside
  # the program
  libvterm-dev libvncserver-dev libxtst-dev libxext-dev xterm libxdamage-dev tigervnc-viewer alacritty
  # test peers and tools
  python3 xvfb xauth libgl1-mesa-dri mesa-utils xdotool
  # pictures of the real window under Xvfb (import)
  imagemagick
  dbus dbus-x11 gnome-keyring libsecret-tools
  ncurses-bin ncurses-term procps
  libsixel-bin lrzsz gkermit socat openssh-client openssh-server vsftpd busybox-static
  openssl python3-pyftpdlib
  # a Telnet server that escapes CR as CR NUL outside binary mode (run by the
  # tests under socat on a loopback port; busybox's telnetd is the other one)
  inetutils-telnetd
  # native file dialogs (save and open) run zenity
  zenity
  # BBS list downloads and the update check run the system curl (the tests too)
  curl
  # xdpyinfo for the X11 forwarding test
  x11-utils
  # VNC servers and what runs on their displays: TigerVNC's Xvnc and vncpasswd,
  # x11vnc sharing an Xvfb, an xterm to type into, xclip for the clipboard,
  # xsetroot, xwd to read the screen back; ImageMagick's display and import
  tigervnc-standalone-server tigervnc-tools x11vnc xterm xclip x11-xserver-utils x11-apps imagemagick
  # RDP: FreeRDP's shadow server sharing an Xvfb, winpr-hash for its SAM file,
  # and FreeRDP's X11 client, the system RDP program the tests start
  freerdp2-shadow-x11 winpr-utils freerdp2-x11
)

# The packages of the list that are not installed, in `missing`.
find_missing() {
  missing=()
  local -A installed=()
  local name status
  while read -r name status; do
    [ "$status" = "install ok installed" ] && installed["${name%%:*}"]=1
  done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
  for p in "${packages[@]}"; do
    [ -n "${installed[$p]:-}" ] || missing+=("$p")
  done
}

# Runs the command until it succeeds: apt's package-list lock is not covered by
# its lock timeout, so another apt run (not one of ours) makes it fail at once.
retry_seconds="${KELVARAN_DEPS_RETRY_SECONDS:-10}"
with_retries() {
  local tries=0
  until "$@"; do
    tries=$((tries + 1))
    if [ "$tries" -ge 60 ]; then
      echo "deps.sh: gave up on: $*" >&2
      return 1
    fi
    echo "deps.sh: $1 failed (another package manager may be running); trying again in ${retry_seconds}s" >&2
    sleep "$retry_seconds"
  done
}

find_missing
if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

# One run at a time installs; a run that waited finds the packages in place.
lock_file="${KELVARAN_DEPS_LOCK:-${TMPDIR:-/tmp}/kelvaran-deps.lock}"
exec 9>>"$lock_file"
if ! flock -w 3600 9; then
  echo "deps.sh: could not lock $lock_file" >&2
  exit 1
fi
find_missing
if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
apt_opts=(-q -o DPkg::Lock::Timeout=900)
with_retries "${sudo_cmd[@]}" apt-get "${apt_opts[@]}" update
with_retries "${sudo_cmd[@]}" apt-get "${apt_opts[@]}" install -y --no-install-recommends "${missing[@]}"
