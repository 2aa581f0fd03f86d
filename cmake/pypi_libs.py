"""Prints the CMake package folder of PyPI's tbb-devel.

It is found through the interpreter's own import path, so that the build sees the copy
installed for it: in pip's isolated build environment that lies outside sys.prefix.
"""

import importlib.metadata
import pathlib
import sys


def tbb_dir() -> pathlib.Path:
    # tbb-devel installs its files as data beside the interpreter's prefix, not as a package.
    dist = importlib.metadata.distribution("tbb-devel")
    for file in dist.files or ():
        if file.name == "TBBConfig.cmake":
            return pathlib.Path(dist.locate_file(file)).resolve().parent
    raise LookupError("tbb-devel is installed without TBBConfig.cmake")


try:
    print(tbb_dir())
except (importlib.metadata.PackageNotFoundError, LookupError) as error:
    sys.exit(f"{type(error).__name__}: {error}")
