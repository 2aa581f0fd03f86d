"""The built module exports one symbol, its init function: nothing of the core, of SipHash
or of the thread library can be interposed by another library loaded in the process. The
dynamic symbol table is read straight from the ELF file, so no binutils are needed."""

import struct
import sys

import pytest

import vantrel

SHT_DYNSYM = 11
SHN_UNDEF = 0
STB_GLOBAL, STB_WEAK, STB_GNU_UNIQUE = 1, 2, 10
STV_DEFAULT, STV_PROTECTED = 0, 3


def exported_symbols(path):
    """Names of the defined global or weak symbols of default or protected visibility."""
    with open(path, "rb") as f:
        image = f.read()
    if image[:4] != b"\x7fELF" or image[4] != 2 or image[5] != 1:
        pytest.skip("not a little-endian 64-bit ELF file")
    shoff, = struct.unpack_from("<Q", image, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", image, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", image, shoff + k * shentsize)
                for k in range(shnum)]
    names = set()
    for _, kind, _, _, offset, size, link, _, _, entsize in sections:
        if kind != SHT_DYNSYM:
            continue
        strings = sections[link][4]
        for at in range(offset, offset + size, entsize):
            name, info, other, shndx = struct.unpack_from("<IBBH", image, at)
            bind, visibility = info >> 4, other & 3
            if (shndx != SHN_UNDEF and bind in (STB_GLOBAL, STB_WEAK, STB_GNU_UNIQUE)
                    and visibility in (STV_DEFAULT, STV_PROTECTED)):
                end = image.index(b"\0", strings + name)
                names.add(image[strings + name:end].decode())
    return names


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="ELF modules only")
def test_only_the_init_function_is_exported():
    assert exported_symbols(vantrel.__file__) == {"PyInit_vantrel"}


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="ELF modules only")
def test_the_dask_extension_exports_only_its_init_function():
    from vantrel_dask import _shard

    assert exported_symbols(_shard.__file__) == {"PyInit__shard"}


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="ELF modules only")
def test_the_explore_extension_exports_only_its_init_function():
    from vantrel_explore import _explore

    assert exported_symbols(_explore.__file__) == {"PyInit__explore"}
