"""Prints the CMake package folders of PyPI's scipy-openblas32 and tbb-devel, one a line.

Both are found through the interpreter's own import path, so that the build sees the copies
installed for it: in pip's isolated build environment those lie outside sys.prefix.
"""

import importlib.metadata
import pathlib
import sys


def openblas_dir() -> pathlib.Path:
    import scipy_openblas32

    return pathlib.Path(scipy_openblas32.get_lib_dir()) / "cmake" / "openblas"


def tbb_dir() -> pathlib.Path:
    # tbb-devel installs its files as data beside the interpreter's prefix, not as a package.
    dist = importlib.metadata.distribution("tbb-devel")
    for file in dist.files or ():
        if file.name == "TBBConfig.cmake":
            return pathlib.Path(dist.locate_file(file)).resolve().parent
    raise LookupError("tbb-devel is installed without TBBConfig.cmake")


try:
    print(openblas_dir())
    print(tbb_dir())
except (ImportError, LookupError) as error:
    sys.exit(f"{type(error).__name__}: {error}")
