#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Kelvaran needs.
# Safe to run again: packages already present are skipped, and apt-get update runs
# at most once, only when something is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache clang-16 libclang-rt-16-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  libimgui-dev libstb-dev libglfw3-dev libgl-dev libfreetype-dev
  libssh-dev libssl-dev liblua5.4-dev zlib1g-dev freerdp2-dev
  libutf8proc-dev libre2-dev libpcre2-dev libsecret-1-dev
  # fonts embedded at build time, icons rasterised at build time
  fonts-inter fonts-dejavu-core librsvg2-bin
  # benchmark-only comparison library
  libvterm-dev
  # test peers and tools
  python3 xvfb xauth libgl1-mesa-dri mesa-utils
  dbus dbus-x11 gnome-keyring libsecret-tools
  ncurses-bin ncurses-term procps
  libsixel-bin lrzsz gkermit socat openssh-client openssh-server vsftpd busybox-static
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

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
"${sudo_cmd[@]}" apt-get "${apt_opts[@]}" update
"${sudo_cmd[@]}" apt-get "${apt_opts[@]}" install -y --no-install-recommends "${missing[@]}"
