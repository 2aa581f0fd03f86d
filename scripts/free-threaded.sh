#!/usr/bin/env bash
# The free-threaded leg of scripts/test.sh: the whole Python suite on CPython 3.13.0 built
# without the interpreter lock (the "t" build), x86-64 Linux.
#
# The interpreter is not on the machine: it comes as an archive that CI puts beside the clone
# (../shared/cpython/, with its SHA256SUMS). This script checks the archive against its
# checksum, unpacks it once into a cache folder outside the clone (unpacked again only when
# the checksum changes), makes .venv-3.13t with the build and test packages (binary wheels,
# within scripts/free-threaded-constraints.txt), builds the module there and runs
# pytest with PYTHON_GIL unset, so that nothing can turn the lock back on unnoticed.
# A missing archive, checksum file or checksum is a failure, never a skip.
#
# Environment:
#   VANTREL_FT_ARCHIVE  the archive (default ../shared/cpython/cpython-3.13.0t-x86_64-linux-gnu.tar.xz);
#                       SHA256SUMS is read from the archive's folder
#   VANTREL_FT_CACHE    where it is unpacked (default ${XDG_CACHE_HOME:-$HOME/.cache}/vantrel-ft)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/test-lib.sh

archive=${VANTREL_FT_ARCHIVE:-../shared/cpython/cpython-3.13.0t-x86_64-linux-gnu.tar.xz}
sums=$(dirname "$archive")/SHA256SUMS
cache=${VANTREL_FT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vantrel-ft}
venv=.venv-3.13t

fail() {
  echo "free-threaded: error: $*" >&2
  exit 1
}

section "Free-threaded CPython: checking $archive"
[ -f "$archive" ] || fail "the free-threaded CPython archive is missing: expected $archive" \
  "(from $PWD; CI puts shared/ beside the clone)"
[ -f "$sums" ] || fail "the checksum file is missing: expected $sums"
name=$(basename "$archive")
expected=$(awk -v name="$name" '$2 == name || $2 == "*" name { print $1 }' "$sums")
[[ $expected =~ ^[0-9a-f]{64}$ ]] || fail "$sums holds no SHA-256 for $name"
actual=$(sha256sum "$archive" | cut -d ' ' -f 1)
[ "$actual" = "$expected" ] ||
  fail "$archive does not match $sums: its SHA-256 is $actual, expected $expected"

# One folder per checksum: a new archive never mixes with the files of an old one, and a
# half-finished unpack (no stamp) is redone.
root=$cache/$expected
if [ ! -f "$root/.unpacked" ]; then
  echo "free-threaded: unpacking into $root"
  rm -rf "$root"
  mkdir -p "$root"
  tar -xJf "$archive" -C "$root"
  touch "$root/.unpacked"
fi
pythons=("$root"/*/bin/python3.*t)
python=${pythons[0]}
[ -x "$python" ] || fail "no python3.*t under $root after unpacking $archive"
"$python" -c 'import sys, sysconfig
sys.exit(0 if sysconfig.get_config_var("Py_GIL_DISABLED") else "the interpreter has the GIL")'

# A venv made from another interpreter (an older archive, or an extra one) is made again.
if [ -f "$venv/pyvenv.cfg" ] &&
   ! grep -qxF "home = $(dirname "$python")" "$venv/pyvenv.cfg"; then
  echo "free-threaded: $venv belongs to another interpreter; making it again"
  rm -rf "$venv"
fi
constraints=scripts/free-threaded-constraints.txt
[ ! -f "$venv/.requirements-installed" ] || [ "$constraints" -ot "$venv/.requirements-installed" ] ||
  rm -f "$venv/.requirements-installed"
# Wheels only: pip then picks the newest release with a wheel for 3.13t instead of trying to
# build one that needs another toolchain (Rust, for mypy's newer dependencies).
PIP_CONSTRAINT=$constraints PIP_ONLY_BINARY=:all: scripts/setup.sh "$python" "$venv"

unset PYTHON_GIL
section "Python tests ($("$venv/bin/python" -VV | head -n 1), $venv)"
PATH="$PWD/$venv/bin:$PATH" "$venv/bin/python" -m pip install -q --no-build-isolation \
  -C build-dir="build/test/{wheel_tag}" ${werror_setting[@]+"${werror_setting[@]}"} .
run_pytest "$venv/bin/python" tests/python
