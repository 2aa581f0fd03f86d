#!/usr/bin/env bash
# Installs the module as a new user would, in two fresh Debian 12 (bookworm) minbase chroots,
# and samples a small dataset with it (scripts/package-smoke.py). Debian 12 is the release the
# tests' host runs, with the same CPython 3.11 that the wheel is built for.
#   build  only python3, python3-venv, python3-dev and g++: `pip install SDIST` builds the
#          module from source, with oneTBB, CMake and Ninja from PyPI;
#   run    only python3 and python3-venv (no compiler, no TBB): `pip install WHEEL`,
#          the repaired wheel, works as it is.
# Inside, pip trusts the host's certificate authorities (the host's CA bundle copied in, named
# by PIP_CERT) and uses the host's package index settings (index URLs, trusted hosts and
# proxy, from pip's environment variables or configuration; local file: indexes are left out,
# the chroot has no such folders).
#
# The chroots are made once in ~/.cache/vantrel/chroot (outside the clone) and reused: a
# debootstrap base, and a copy of it for each check with its packages (stamp files as in
# scripts/chroot-314.sh). Each run starts over in an emptied /root/check with a new virtual
# environment; only pip's download cache is kept between runs (not the wheels pip built), so
# that later runs download nothing again. Needs root (it re-runs itself with sudo).
#
#   scripts/chroot-stable.sh SDIST WHEEL   makes the chroots if needed, and checks
#   scripts/chroot-stable.sh --prepare     only makes the chroots
#
# Environment:
#   VANTREL_STABLE_CHROOT_DIR  where the chroots live (default ~/.cache/vantrel/chroot)
#   VANTREL_DEBIAN_MIRROR      the Debian mirror (default http://deb.debian.org/debian)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/test-lib.sh
source scripts/chroot-lib.sh

if [ "$*" = --prepare ]; then
  sdist="" wheel=""
elif [ $# -eq 2 ] && [ -f "$1" ] && [ -f "$2" ]; then
  sdist=$(realpath "$1") wheel=$(realpath "$2")
else
  echo "usage: scripts/chroot-stable.sh SDIST WHEEL | --prepare" >&2
  exit 2
fi

# pip's setting KEY on the host, from its environment variable or else its configuration.
host_pip_setting() {
  local name=PIP_${1^^} python=python3
  name=${name//-/_}
  if [ -n "${!name:-}" ]; then
    echo "${!name}"
    return
  fi
  [ ! -x .venv/bin/python ] || python=.venv/bin/python
  "$python" -m pip config list 2>/dev/null | sed -n "s/^[a-z]*\.$1='\(.*\)'\$/\1/p" | head -n 1
}

# The host's settings are read as the calling user, before sudo, and handed on.
if [ -z "${VANTREL_HOST_PIP+set}" ]; then
  cert=$(host_pip_setting cert)
  if [ -z "$cert" ]; then
    cert=$(python3 -c 'import ssl; print(ssl.get_default_verify_paths().openssl_cafile)')
  fi
  [ -f "$cert" ] || cert=/etc/ssl/certs/ca-certificates.crt
  index=$(host_pip_setting index-url)
  extra=$(for url in $(host_pip_setting extra-index-url); do
            [[ $url == file:* ]] || echo "$url"; done | paste -sd ' ')
  export VANTREL_HOST_PIP="$cert"$'\n'"$index"$'\n'"$extra"$'\n'"$(host_pip_setting trusted-host)"$'\n'"$(
    host_pip_setting proxy)"
fi
run_as_root "$0" "$@" -- VANTREL_HOST_PIP VANTREL_STABLE_CHROOT_DIR VANTREL_DEBIAN_MIRROR \
  http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY

{ read -r cert; read -r index; read -r extra; read -r trusted; read -r proxy; } <<<"$VANTREL_HOST_PIP"
pip_env=(PIP_CERT=/root/host-ca.crt PIP_NO_INPUT=1 PIP_CACHE_DIR=/root/pip-cache)
[ -z "$index" ] || pip_env+=("PIP_INDEX_URL=$index")
[ -z "$extra" ] || pip_env+=("PIP_EXTRA_INDEX_URL=$extra")
[ -z "$trusted" ] || pip_env+=("PIP_TRUSTED_HOST=$trusted")
[ -z "$proxy" ] || pip_env+=("PIP_PROXY=$proxy")
for name in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
  [ -z "${!name:-}" ] || pip_env+=("$name=${!name}")
done

dir=$(realpath -m "${VANTREL_STABLE_CHROOT_DIR:-$HOME/.cache/vantrel/chroot}")
build_root=$dir/bookworm-build run_root=$dir/bookworm-run
trap unmount_chroots EXIT
unmount_chroots "$build_root" "$run_root"  # left over from a run that was killed

make_chroot "$dir/bookworm-base" bookworm
make_chroot "$build_root" bookworm --from "$dir/bookworm-base" python3 python3-venv python3-dev g++
make_chroot "$run_root" bookworm --from "$dir/bookworm-base" python3 python3-venv
[ -n "$sdist" ] || exit 0

# Installs the file PACKAGE in the chroot ROOT into a new virtual environment and samples
# with the module there; checks that the module's oneTBB is its own copy and that the module
# loads no BLAS.
install_and_sample() {
  local root=$1 package=$2
  rm -rf "$root/root/check" "$root/root/pip-cache/wheels"
  mkdir -p "$root/root/check"
  cp "$cert" "$root/root/host-ca.crt"
  cp "$package" "$root/root/check/"
  cp scripts/package-smoke.py "$root/root/check/"
  mount_proc "$root"
  in_chroot "$root" "${pip_env[@]}" /bin/sh -ec "
    cd /root/check
    python3 -m venv venv
    venv/bin/python -m pip install -q ./$(basename "$package")
    venv/bin/python package-smoke.py"
  unmount_chroots
}

section "Install from the sdist in Debian 12 (bookworm) with only python3, python3-venv, python3-dev, g++"
install_and_sample "$build_root" "$sdist"
section "Install of the repaired wheel in Debian 12 (bookworm) with only python3 and python3-venv"
install_and_sample "$run_root" "$wheel"
