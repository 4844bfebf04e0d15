// The BLAS and LAPACK of the scipy-openblas64 wheel under the names the code uses. That OpenBLAS takes
// 64-bit integers (blasint and lapack_int are int64_t) and exports every routine as scipy_<name>64_, so
// that it can live in one process beside the copies NumPy and SciPy bundle; this header is the one place
// that knows the prefix and the suffix. Include common/blas.hpp, not this file.
#pragma once

#ifndef LAPACK_ILP64
#define LAPACK_ILP64
#endif

#include <cblas.h>
#include <lapacke.h>

#ifndef OPENBLAS_USE64BITINT
#error "common/blas_names.hpp needs the 64-bit-integer OpenBLAS of the scipy-openblas64 wheel"
#endif

// CBLAS
#define cblas_dgemm scipy_cblas_dgemm64_
#define cblas_dgemv scipy_cblas_dgemv64_
#define cblas_dsyr2k scipy_cblas_dsyr2k64_
#define cblas_dsyrk scipy_cblas_dsyrk64_
#define cblas_dtrmm scipy_cblas_dtrmm64_
#define cblas_dtrsm scipy_cblas_dtrsm64_
#define cblas_zgemm scipy_cblas_zgemm64_

// LAPACKE
#define LAPACKE_dgelsd scipy_LAPACKE_dgelsd64_
#define LAPACKE_dgeqrf scipy_LAPACKE_dgeqrf64_
#define LAPACKE_dlamch scipy_LAPACKE_dlamch64_
#define LAPACKE_dlarfb_work scipy_LAPACKE_dlarfb_work64_
#define LAPACKE_dlarft_work scipy_LAPACKE_dlarft_work64_
#define LAPACKE_dlansy_work scipy_LAPACKE_dlansy_work64_
#define LAPACKE_dlascl_work scipy_LAPACKE_dlascl_work64_
#define LAPACKE_dormtr_work scipy_LAPACKE_dormtr_work64_
#define LAPACKE_dgetrf scipy_LAPACKE_dgetrf64_
#define LAPACKE_dgetrf_work scipy_LAPACKE_dgetrf_work64_
#define LAPACKE_dgetri scipy_LAPACKE_dgetri64_
#define LAPACKE_dgetri_work scipy_LAPACKE_dgetri_work64_
#define LAPACKE_dorgqr scipy_LAPACKE_dorgqr64_
#define LAPACKE_dpotrf scipy_LAPACKE_dpotrf64_
#define LAPACKE_dpotrf_work scipy_LAPACKE_dpotrf_work64_
#define LAPACKE_dpotri scipy_LAPACKE_dpotri64_
#define LAPACKE_dpotri_work scipy_LAPACKE_dpotri_work64_
#define LAPACKE_dsyev scipy_LAPACKE_dsyev64_
#define LAPACKE_dsyev_work scipy_LAPACKE_dsyev_work64_
#define LAPACKE_dsyevd scipy_LAPACKE_dsyevd64_
#define LAPACKE_dstebz scipy_LAPACKE_dstebz64_
#define LAPACKE_dstedc_work scipy_LAPACKE_dstedc_work64_
#define LAPACKE_dstein scipy_LAPACKE_dstein64_
#define LAPACKE_dstemr scipy_LAPACKE_dstemr64_
#define LAPACKE_dsterf_work scipy_LAPACKE_dsterf_work64_
#define LAPACKE_dsyevd_work scipy_LAPACKE_dsyevd_work64_
#define LAPACKE_dtrtri_work scipy_LAPACKE_dtrtri_work64_
#define LAPACKE_zgeev scipy_LAPACKE_zgeev64_

// LAPACK routines without a LAPACKE wrapper, called by their Fortran names (declared where used)
#define dlatrd_ scipy_dlatrd_64_
#define dsytd2_ scipy_dsytd2_64_
#define ilaenv_ scipy_ilaenv_64_

// OpenBLAS's own functions
#define openblas_get_num_threads scipy_openblas_get_num_threads64_
#define openblas_set_num_threads scipy_openblas_set_num_threads64_
