#!/usr/bin/env bash
# Installs the Debian packages the build, the shell and the tests need, when any is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git clang-format python3 clang libclang-rt-14-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libsoup-3.0-dev libjavascriptcoregtk-4.1-dev libsecret-1-dev
  libcurl4-openssl-dev nlohmann-json3-dev libexpected-dev libsodium-dev libarchive-dev libgtest-dev libx11-dev
  minisign xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools imagemagick openbox xdotool x11-utils
  wmctrl x11-xserver-utils xclip desktop-file-utils xdg-utils shared-mime-info libglib2.0-bin
)

# Node.js runs the outside MCP client of the tests only; a machine that has its own is left alone.
command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
