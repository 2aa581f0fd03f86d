#!/usr/bin/env bash
# Installs those of the given Debian packages that the host lacks, with apt-get (through sudo
# when not root). The test command runs several steps at once, and apt-get allows one
# installer at a time: each waits for the others on a lock of its own.
#
#   scripts/host-packages.sh WHO PACKAGE...    (WHO names the caller in the message)
set -euo pipefail
who=$1
shift
missing=()
for pkg in "$@"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
((${#missing[@]})) || exit 0
sudo_cmd=(); [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
"${sudo_cmd[@]}" flock /var/lock/vantrel-host-packages.lock bash -ec '
  missing=()
  for pkg in "$@"; do  # installed meanwhile by another step?
    dpkg-query -W -f="\${Status}" "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  ((${#missing[@]})) || exit 0
  echo "$0: installing Debian packages: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
' "$who" "${missing[@]}"
