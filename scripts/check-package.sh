#!/usr/bin/env bash
# The packaging check. Builds the sdist and the repaired wheel (scripts/build-wheel.sh) into
# OUTDIR (default build/package, emptied first), checks that the wheel holds only the module,
# its stubs and the oneTBB library that auditwheel grafted (on x86-64; elsewhere the module
# has its own thread pool and the wheel no library), that `auditwheel
# show` accepts it as a manylinux wheel, and that the sdist holds the build's own files; then
# installs the wheel into a fresh virtual environment and runs scripts/package-smoke.py there.
# Leaves OUTDIR with one sdist and one wheel, for scripts/chroot-stable.sh.
#
#   scripts/check-package.sh [OUTDIR]
set -euo pipefail
cd "$(dirname "$0")/.."
outdir=$(realpath -m "${1:-build/package}")
scripts/setup.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rm -rf "$outdir"
mkdir -p "$outdir"

.venv/bin/python -m build --sdist --no-isolation --outdir "$outdir" . >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; exit 1; }
wheel=$(scripts/build-wheel.sh "$outdir" 2>"$work/wheel.log" | tail -n 1) ||
  { cat "$work/wheel.log"; exit 1; }
sdist=$(ls "$outdir"/*.tar.gz)

.venv/bin/python - "$wheel" "$sdist" <<'PY'
import platform, re, sys, tarfile, zipfile
wheel, sdist = sys.argv[1:]
machine = platform.machine()
assert re.fullmatch(rf"vantrel-[\d.]+-cp\d+-cp\d+t?-manylinux_\d+_\d+_{machine}\.whl",
                    wheel.rsplit("/", 1)[-1]), wheel
names = zipfile.ZipFile(wheel).namelist()
allowed = re.compile(r"vantrel\.[\w.-]+\.so|vantrel-stubs/(__init__\.pyi)?|vantrel-[\d.]+\.dist-info/.*"
                     r"|vantrel\.libs/(libtbb-\w+\.so\.12)?"
                     r"|vantrel_dask/((__init__|_driver|_parts)\.py|_shard\.[\w.-]+\.so)?"
                     r"|vantrel_explore/((__init__|_boundary|_complexity|_neighbours|_project|_record|_progress)\.py"
                     r"|_explore\.pyi|py\.typed|_explore\.[\w.-]+\.so)?")
extra = [n for n in names if not allowed.fullmatch(n)]
assert not extra, f"unexpected files in the wheel: {extra}"
needed_files = [r"vantrel\.cpython-[\w-]+\.so", r"vantrel-stubs/__init__\.pyi",
                r"vantrel_dask/__init__\.py", r"vantrel_dask/_shard\.cpython-[\w-]+\.so",
                r"vantrel_explore/__init__\.py", r"vantrel_explore/py\.typed",
                r"vantrel_explore/_explore\.cpython-[\w-]+\.so"]
if machine == "x86_64":
    needed_files.append(r"vantrel\.libs/libtbb-\w+\.so\.12")
else:
    assert not any(n.startswith("vantrel.libs/") for n in names), names
for needed in needed_files:
    assert any(re.fullmatch(needed, n) for n in names), (needed, names)
# The sdist builds on its own: the CMake helper travels with the sources.
members = {m.split("/", 1)[1] for m in tarfile.open(sdist).getnames() if "/" in m}
for needed in ("pyproject.toml", "CMakeLists.txt", "cmake/pypi_libs.py", "src/core/limits.hpp",
               "src/search/kernels/portable.cpp", "src/search/kernels/neon.cpp",
               "src/shard/module.cpp", "src/vantrel_dask/_driver.py",
               "src/explore/module.cpp", "src/vantrel_explore/_boundary.py"):
    assert needed in members, (needed, sorted(members))
assert not any(m.startswith((".chroot", "build/", ".venv")) for m in members), sorted(members)
print("wheel contents:", ", ".join(sorted(n for n in names if not n.endswith("/"))))
PY

.venv/bin/auditwheel show "$wheel" > "$work/show.log" 2>&1 || { cat "$work/show.log"; exit 1; }
# auditwheel wraps its lines: read the report as one line.
tag=$(tr -s '\n ' '  ' < "$work/show.log" |
      grep -o 'is consistent with the following platform tag: "manylinux_[^"]*"' || true)
[ -n "$tag" ] || { cat "$work/show.log"; exit 1; }
echo "auditwheel show: $(basename "$wheel") ${tag#is }; $(du -k "$wheel" | cut -f 1) KiB"

# A fresh environment that sees nothing of the project's; NumPy comes from the index.
python_bin=$(.venv/bin/python -c 'import sys; print(sys._base_executable)')
"$python_bin" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q "$wheel"
(cd "$work" && "$work/venv/bin/python" "$OLDPWD/scripts/package-smoke.py")
