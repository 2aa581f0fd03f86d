#!/usr/bin/env bash
# Builds the self-contained wheel into OUTDIR (default dist/): the module is built in .venv
# against PyPI's oneTBB without copying it (VANTREL_BUNDLE_LIBS=OFF), then auditwheel repairs
# the wheel: it copies the library into vantrel.libs under a name of its own, points the
# module at it and gives the wheel its manylinux tag. Where PyPI has no oneTBB (aarch64, as in
# scripts/chroot-arm64.sh) the module has its own thread pool, and auditwheel only checks the
# wheel and tags it. Prints the repaired wheel's path on the last line.
#
#   scripts/build-wheel.sh [OUTDIR]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/test-lib.sh
outdir=$(realpath -m "${1:-dist}")
scripts/setup.sh >&2
export PATH="$PWD/.venv/bin:$PATH"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

.venv/bin/python -m pip wheel -q --no-deps --no-build-isolation -w "$work" \
  -C build-dir="build/wheel/{wheel_tag}" -C cmake.define.VANTREL_BUNDLE_LIBS=OFF \
  "${werror_setting[@]}" . >&2
wheel=$(ls "$work"/vantrel-*.whl)
mkdir -p "$outdir"
.venv/bin/auditwheel repair --wheel-dir "$work/repaired" "$wheel" >&2
repaired=$(ls "$work"/repaired/vantrel-*.whl)
# Replaces the wheel of an earlier run, which has the same name.
rm -f "$outdir/$(basename "$repaired")"
mv "$repaired" "$outdir/"
echo "$outdir/$(basename "$repaired")"
