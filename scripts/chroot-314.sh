#!/usr/bin/env bash
# Runs the whole test suite (CTest and pytest) on CPython 3.14 with GCC 16, in a Debian
# unstable chroot made from Debian's packages alone.
#
# The chroot is made once with debootstrap in .chroot/sid (git-ignored) and reused; a stamp
# file marks a finished package install. Each run copies the project's source in, mounts
# /proc while building and testing (always unmounted on exit), builds the C++ tests with
# CMake, installs the module with pip into a virtual environment that sees Debian's NumPy,
# pytest, hypothesis and mypy, and runs pytest. Needs root (it re-runs itself with sudo).
#
# Environment:
#   VANTREL_CHROOT_DIR     where the chroot lives (default .chroot/sid)
#   VANTREL_DEBIAN_MIRROR  the Debian mirror (default http://deb.debian.org/debian)
#   VANTREL_WERROR=0       builds without turning compiler warnings into errors
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/test-lib.sh

packages=(python3-dev python3-numpy python3-pytest python3-pip python3-venv python3-hypothesis
          mypy libopenblas-dev libtbb-dev libgtest-dev pkg-config cmake g++ make ninja-build
          python3-scikit-build-core)
work=/root/vantrel  # inside the chroot: src/ (a fresh copy each run), build/ and venv/ (kept)

# The part that runs inside the chroot, from the copied source.
run_inside() {
  cd "$work/src"
  section "C++ core tests in the chroot ($(g++ --version | head -n 1))"
  cmake -S . -B "$work/build/core" -G Ninja -DVANTREL_BUILD_TESTS=ON -DVANTREL_BUILD_PYTHON=OFF \
    "${werror_define[@]}" >/dev/null
  cmake --build "$work/build/core"
  ctest --test-dir "$work/build/core" --output-on-failure --no-tests=error -j "$(nproc)"

  # Debian's pip refuses to install into the system's site-packages (PEP 668): a virtual
  # environment that also sees the system's packages takes the module instead.
  [ -x "$work/venv/bin/python" ] || python3 -m venv --system-site-packages "$work/venv"
  section "Python tests in the chroot ($("$work/venv/bin/python" --version), NumPy $(
    "$work/venv/bin/python" -c 'import numpy; print(numpy.__version__)'))"
  # --no-index: everything comes from Debian's packages, nothing from elsewhere.
  "$work/venv/bin/python" -m pip install -q --no-index --no-build-isolation \
    -C build-dir="$work/build/{wheel_tag}" "${werror_setting[@]}" .
  run_pytest "$work/venv/bin/python" tests/python
}

if [ "${1:-}" = --inside ]; then
  run_inside
  exit
fi

if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=VANTREL_CHROOT_DIR,VANTREL_DEBIAN_MIRROR,VANTREL_WERROR,VANTREL_TEST_START,CI,PYTEST_ADDOPTS,OPENBLAS_CORETYPE,OPENBLAS_L2_SIZE \
    "$0" "$@"
fi

root=$(realpath -m "${VANTREL_CHROOT_DIR:-.chroot/sid}")
mirror=${VANTREL_DEBIAN_MIRROR:-http://deb.debian.org/debian}
stamp=$root/.vantrel-packages

unmount_all() {
  local mount_point
  for mount_point in "$root/proc"; do
    if mountpoint -q "$mount_point"; then
      umount "$mount_point" || umount -l "$mount_point"
    fi
  done
}
trap unmount_all EXIT
unmount_all  # left over from a run that was killed

in_chroot() {
  local passed=() name
  for name in CI OPENBLAS_CORETYPE OPENBLAS_L2_SIZE PYTEST_ADDOPTS VANTREL_WERROR VANTREL_TEST_START; do
    [ -z "${!name+set}" ] || passed+=("$name=${!name}")
  done
  chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
    PIP_DISABLE_PIP_VERSION_CHECK=1 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    ${passed[@]+"${passed[@]}"} "$@"
}

if [ "$(cat "$stamp" 2>/dev/null)" != "${packages[*]}" ]; then
  section "Preparing the Debian unstable chroot in $root"
  if [ ! -x /usr/sbin/debootstrap ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
  fi
  # debootstrap leaves its debootstrap/ folder behind only when it did not finish.
  if [ -d "$root/debootstrap" ]; then
    echo "removing the unfinished chroot in $root"
    rm -rf --one-file-system "$root"
  elif [ -e "$root" ] && [ ! -x "$root/usr/bin/apt-get" ]; then
    echo "error: $root exists but holds no Debian system; remove it or set VANTREL_CHROOT_DIR" >&2
    exit 1
  fi
  if [ ! -e "$root" ]; then
    echo "debootstrap --variant=minbase sid from $mirror"
    mkdir -p "$(dirname "$root")"
    debootstrap --variant=minbase sid "$root" "$mirror" > "$(dirname "$root")/debootstrap.log" ||
      { tail -n 20 "$(dirname "$root")/debootstrap.log"; exit 1; }
  fi
  # A mirror that serves a dated snapshot has Release files past their Valid-Until date.
  cat > "$root/etc/apt/apt.conf.d/90vantrel" <<'EOF'
Acquire::Check-Valid-Until "false";
APT::Install-Recommends "false";
Dpkg::Use-Pty "false";
EOF
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  echo "apt-get install ${packages[*]}"
  in_chroot apt-get update -qq
  in_chroot apt-get install -y -qq "${packages[@]}" >/dev/null
  echo "${packages[*]}" > "$stamp"
fi

# A fresh copy of the source, with timestamps kept so that the kept builds stay incremental.
rm -rf "$root$work/src"
mkdir -p "$root$work/src"
tar -cf - --exclude=./.git --exclude=./build --exclude='./.venv*' --exclude=./.chroot \
  --exclude=__pycache__ --exclude=.pytest_cache --exclude=.mypy_cache --exclude=.hypothesis . |
  tar -xf - -C "$root$work/src"

mount --bind /proc "$root/proc"
in_chroot /bin/bash "$work/src/scripts/chroot-314.sh" --inside
