# Helpers for the Debian chroots of scripts/chroot-314.sh and scripts/chroot-stable.sh
# (sourced, not run; the caller runs as root).
#
# Environment:
#   VANTREL_DEBIAN_MIRROR  the Debian mirror (default http://deb.debian.org/debian)

chroot_mirror=${VANTREL_DEBIAN_MIRROR:-http://deb.debian.org/debian}
chroot_mounted=()  # mount points that unmount_chroots undoes

# The variables that the test scripts pass on to sudo and into a chroot when they are set.
chroot_passed_names=(CI OPENBLAS_CORETYPE OPENBLAS_L2_SIZE PYTEST_ADDOPTS VANTREL_WERROR
                     VANTREL_TEST_START)

# Re-runs the calling script with sudo unless it runs as root, keeping the named variables
# and those of chroot_passed_names.
#   run_as_root SCRIPT ARGS... -- NAME...
run_as_root() {
  [ "$(id -u)" -ne 0 ] || return 0
  local command=() names
  while [ "$1" != -- ]; do command+=("$1"); shift; done
  shift
  names=$(IFS=,; echo "${chroot_passed_names[*]}${*:+,$*}")
  exec sudo --preserve-env="$names" "${command[@]}"
}

# Makes the chroot ROOT once: a minbase debootstrap of SUITE for the host's architecture or
# ARCH (a foreign one runs under emulation, see scripts/chroot-arm64.sh), or a copy of the
# chroot BASE, with PACKAGE... installed. A stamp file holding the suite and the package list
# marks a finished chroot; a chroot without a matching stamp gets the packages installed (a
# copy of BASE is made anew first).
#   make_chroot ROOT SUITE [--arch ARCH] [--from BASE] PACKAGE...
make_chroot() {
  local root=$1 suite=$2 base="" arch=() stamp
  shift 2
  if [ "${1:-}" = --arch ]; then arch=(--arch "$2"); shift 2; fi
  if [ "${1:-}" = --from ]; then base=$2; shift 2; fi
  stamp="$suite${arch[1]:+ ${arch[1]}}: $*"
  [ "$(cat "$root/.vantrel-packages" 2>/dev/null)" != "$stamp" ] || return 0

  section "Preparing the Debian $suite chroot in $root"
  [ -x /usr/sbin/debootstrap ] || scripts/host-packages.sh chroot debootstrap
  # debootstrap leaves its debootstrap/ folder behind only when it did not finish; a copy
  # with other packages than asked is made anew, so that it holds only what it is made of.
  if [ -n "$base" ] && [ -e "$root" ]; then
    echo "removing $root, made with other packages"
    rm -rf --one-file-system "$root"
  elif [ -d "$root/debootstrap" ]; then
    echo "removing the unfinished chroot in $root"
    rm -rf --one-file-system "$root"
  elif [ -e "$root" ] && [ ! -x "$root/usr/bin/apt-get" ]; then
    echo "error: $root exists but holds no Debian system; remove it" >&2
    return 1
  fi
  if [ ! -e "$root" ] && [ -n "$base" ]; then
    echo "copying $base"
    cp -a "$base" "$root.partial"
    rm -f "$root.partial/.vantrel-packages"
    mv "$root.partial" "$root"
  elif [ ! -e "$root" ]; then
    echo "debootstrap --variant=minbase ${arch[*]} $suite from $chroot_mirror"
    mkdir -p "$(dirname "$root")"
    debootstrap --variant=minbase ${arch[@]+"${arch[@]}"} "$suite" "$root" "$chroot_mirror" \
      > "$root.debootstrap.log" ||
      { tail -n 20 "$root.debootstrap.log"; return 1; }
  fi
  # A mirror that serves a dated snapshot has Release files past their Valid-Until date.
  cat > "$root/etc/apt/apt.conf.d/90vantrel" <<'EOF'
Acquire::Check-Valid-Until "false";
APT::Install-Recommends "false";
Dpkg::Use-Pty "false";
EOF
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  if (($#)); then
    echo "apt-get install $*"
    in_chroot "$root" apt-get update -qq
    in_chroot "$root" apt-get install -y -qq "$@" >/dev/null
    in_chroot "$root" apt-get clean
  fi
  echo "$stamp" > "$root/.vantrel-packages"
}

# Runs a command in the chroot ROOT with a clean environment: the passed variables, and
# NAME=VALUE words given before the command.
#   in_chroot ROOT [NAME=VALUE...] COMMAND...
in_chroot() {
  local root=$1 passed=() name
  shift
  for name in "${chroot_passed_names[@]}"; do
    [ -z "${!name+set}" ] || passed+=("$name=${!name}")
  done
  chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
    PIP_DISABLE_PIP_VERSION_CHECK=1 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    ${passed[@]+"${passed[@]}"} "$@"
}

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

# Exports VANTREL_HOST_PIP, unless set: the host's CA bundle, index URLs (local file: indexes
# left out, a chroot has no such folders), trusted hosts and proxy, one a line. Called as the
# calling user, before run_as_root, which is to pass it on.
read_host_pip_settings() {
  [ -z "${VANTREL_HOST_PIP+set}" ] || return 0
  local cert index extra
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
}

# Sets cert (the host's CA bundle, which the caller copies to /root/host-ca.crt in a chroot)
# and pip_env, the NAME=VALUE words for in_chroot that make pip inside use the host's
# settings of VANTREL_HOST_PIP and the proxy variables, with its cache in /root/pip-cache.
chroot_pip_env() {
  local index extra trusted proxy name
  { read -r cert; read -r index; read -r extra; read -r trusted; read -r proxy; } <<<"$VANTREL_HOST_PIP"
  pip_env=(PIP_CERT=/root/host-ca.crt PIP_NO_INPUT=1 PIP_CACHE_DIR=/root/pip-cache)
  [ -z "$index" ] || pip_env+=("PIP_INDEX_URL=$index")
  [ -z "$extra" ] || pip_env+=("PIP_EXTRA_INDEX_URL=$extra")
  [ -z "$trusted" ] || pip_env+=("PIP_TRUSTED_HOST=$trusted")
  [ -z "$proxy" ] || pip_env+=("PIP_PROXY=$proxy")
  for name in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
    [ -z "${!name:-}" ] || pip_env+=("$name=${!name}")
  done
}

# Bind-mounts the host's /proc into the chroot ROOT until unmount_chroots.
mount_proc() {
  mount --bind /proc "$1/proc"
  chroot_mounted+=("$1/proc")
}

# Unmounts what mount_proc mounted, and a /proc left mounted by a run that was killed in the
# chroots given.
#   unmount_chroots [ROOT...]
unmount_chroots() {
  local mount_point root
  for root in "$@"; do chroot_mounted+=("$root/proc"); done
  for mount_point in ${chroot_mounted[@]+"${chroot_mounted[@]}"}; do
    if mountpoint -q "$mount_point"; then
      umount "$mount_point" || umount -l "$mount_point"
    fi
  done
  chroot_mounted=()
}
