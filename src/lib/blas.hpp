#pragma once
// The CBLAS interface under its standard names, whichever OpenBLAS the build links.
//
// The default build links PyPI's scipy-openblas32, whose functions all carry a prefix
// (scipy_cblas_sgemm, ...) so that the library can sit in one process beside NumPy's or
// SciPy's OpenBLAS without either one's calls or thread settings reaching the other. The
// build defines BLAS_SYMBOL_PREFIX to that prefix, and the names the code uses are mapped
// onto the prefixed ones here. A build against the system's OpenBLAS defines no prefix and
// gets the plain names.
//
// Both headers are named cblas.h; the build's include path picks the one that matches the
// library it links.

#include <cblas.h>

#if defined(BLAS_SYMBOL_PREFIX)
#define VANTREL_BLAS_JOIN_(prefix, name) prefix##name
#define VANTREL_BLAS_JOIN(prefix, name) VANTREL_BLAS_JOIN_(prefix, name)
#define cblas_sgemm VANTREL_BLAS_JOIN(BLAS_SYMBOL_PREFIX, cblas_sgemm)
#define cblas_sdot VANTREL_BLAS_JOIN(BLAS_SYMBOL_PREFIX, cblas_sdot)
#define openblas_set_num_threads VANTREL_BLAS_JOIN(BLAS_SYMBOL_PREFIX, openblas_set_num_threads)
#endif
