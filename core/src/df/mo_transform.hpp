// AO-to-MO transformation of three-centre tensors: (μν|P) over atomic orbitals to the occupied-virtual
// block (ia|P) over molecular orbitals (log target tavrel_core::df::mo_transform).
//
//   iaP[i·n_vir + a, P] = Σ_ν c_vir[ν, a] · ( Σ_μ c_occ[μ, i] · j3c_ao[μ, ν, P] )
//
// The occupied coefficients contract the first AO index, the virtual ones the second. The inputs are
// strided read-only views (any layout: C or Fortran order, slices, negative steps); the tensor is never
// copied as a whole. Every path cuts the auxiliary index into chunks of a size fixed by the problem
// alone and transforms them with BLAS-3 products whose shapes depend on the sizes only, so results do
// not depend on the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/array.hpp"
#include "df/parallel.hpp"

namespace tavrel::df {

struct MoTransformConfig {
    double memory_limit_gb = 4.0;       // budget of the blocked path's chunks, GB (absolute value)
    std::size_t min_chunk_size = 10;    // lower clamp of the blocked chunk size
    std::size_t max_chunk_size = 1000;  // upper clamp of the blocked chunk size (applied first)
    std::size_t reserved_a = 1;         // carried, not read
    std::size_t reserved_b = 8;         // carried, not read
    bool use_blocking = true;           // allows the blocked parallel path (n_aux ≥ 101)
    bool use_parallel = true;           // allows the cache-optimised parallel path (n_aux ≥ 51)
};

// Names of the three arguments as the caller knows them, for memory refusals.
struct MoArgNames {
    const char* j3c = "j3c_ao";
    const char* c_occ = "c_occ";
    const char* c_vir = "c_vir";
};

// The default settings; span transform_mo_3center around transform_mo_3center_with_config.
ArrayD transform_mo_3center(const ViewD& j3c_ao, const ViewD& c_occ, const ViewD& c_vir, const MoArgNames& names = {});

// Shape checks (CoreError InvalidInput), size and memory events, path choice, output checks (InvalidInput
// for a wrong shape, NumericalError "MO-transformed integrals contain non-finite values"), statistics.
ArrayD transform_mo_3center_with_config(const ViewD& j3c_ao, const ViewD& c_occ, const ViewD& c_vir,
                                        const MoTransformConfig& config, const MoArgNames& names = {});

// The sequential path (calling thread) and the blocked parallel path (chunks sized from the memory
// budget, on the pool). Both assume checked shapes.
ArrayD transform_mo_sequential(const ViewD& j3c_ao, const ViewD& c_occ, const ViewD& c_vir);
ArrayD transform_mo_blocked(const ViewD& j3c_ao, const ViewD& c_occ, const ViewD& c_vir,
                            const MoTransformConfig& config);

// Auxiliary functions per chunk of the blocked path: budget / per_aux clamped to [min, max], at most n_aux.
std::size_t blocked_chunk_size(std::size_t n_ao, std::size_t n_occ, std::size_t n_vir, std::size_t n_aux,
                               const MoTransformConfig& config);

// The block [n_occ·n_vir, p_end − p_start] of auxiliary functions p_start ≤ P < p_end.
ArrayD transform_mo_chunk(const ViewD& j3c_ao, const ViewD& c_occ, const ViewD& c_vir, std::size_t p_start,
                          std::size_t p_end);

// The cache-optimised parallel path: applies the thread configuration, cuts the auxiliary index into
// cache-sized chunks and transforms them on the pool (log target tavrel_core::df::parallel).
ArrayD transform_mo_3center_parallel_optimized(const ViewD& j3c_ao, const ViewD& c_occ, const ViewD& c_vir,
                                               std::optional<ThreadPoolConfig> thread_config,
                                               std::optional<BlockingStrategy> blocking);

// Auxiliary functions per chunk such that a chunk's share of the tensor fits 80 % of the selected cache
// level (rounded down to whole cache lines, counted in elements), at least 1, at most n_aux. n_ao = 0
// gives n_aux (one chunk); a zero cache line counts as 1.
std::size_t cache_chunk_size(const BlockingStrategy& blocking, std::size_t n_ao, std::size_t n_aux);

namespace detail {

// Coefficients as a row-major matrix: in place when the view already is one, else a private copy.
struct Coefficients {
    explicit Coefficients(const ViewD& c);
    const double* data;
    std::size_t cols;

private:
    Contiguous<double> storage_;
};

// Transforms auxiliary functions [p_start, p_end) into out[(i·n_vir + a)·ld + col0 + (P − p_start)] with two
// BLAS-3 steps: H[i][ν][k] = Σ_μ c_occ[μ, i] · j3c[μ, ν, p_start + k], one product per AO ν (slices read in
// place when the auxiliary or the first AO index is contiguous, else packed a few ν at a time), then one
// product per occupied orbital i straight into the result. A tensor whose auxiliary index is its slowest
// and whose planes J[:, :, P] are BLAS matrices takes both products per P instead, in place. Every element comes from one product of fixed shape, so the values
// do not depend on how the tasks are spread: over the pool when `parallel`, else on the calling thread.
// `work` holds range_scratch_elements(j3c_ao, n_occ, p_end − p_start) elements.
void transform_range_into(const ViewD& j3c_ao, const Coefficients& c_occ, const Coefficients& c_vir,
                          std::size_t p_start, std::size_t p_end, double* out, std::size_t ld, std::size_t col0,
                          bool parallel, double* work);

// An uninitialised buffer of doubles (every element is written before it is read).
class Workspace {
public:
    explicit Workspace(std::uint64_t n) : data_(n == 0 ? nullptr : new double[n]) {}
    double* data() { return data_.get(); }

private:
    std::unique_ptr<double[]> data_;
};

// Consecutive cache-sized chunks transformed together as one range: as many as keep the half-transformed
// tensor of the range within 2^22 elements (BLAS runs far below its rate on the few auxiliary functions
// of one chunk of a large AO basis); at least 1, at most n_chunks. Depends on the sizes alone.
std::size_t chunks_per_group(std::size_t chunk, std::size_t n_ao, std::size_t n_occ, std::size_t n_chunks);

// x truncated toward zero to an unsigned 64-bit integer: NaN and negative values give 0, values beyond the
// range the largest value.
std::uint64_t truncate_u64(double x);

// Whether a range of `w` auxiliary functions is read plane by plane (see transform_range_into).
bool reads_planes(const ViewD& j3c_ao, std::size_t w);

// Scratch of one range of `w` auxiliary functions: the half-transformed tensor (none for planes), and the
// working buffers of one task (packed slices, or a plane's products; none when slices are read in place);
// and the number of tasks a range is cut into.
std::uint64_t range_scratch_elements(const ViewD& j3c_ao, std::size_t n_occ, std::size_t w);
std::uint64_t task_scratch_elements(const ViewD& j3c_ao, std::size_t n_occ, std::size_t n_vir, std::size_t w);
std::size_t task_count(const ViewD& j3c_ao, std::size_t w);

// Refuses (memory::TooLarge) a call whose result, coefficient copies and scratch (ranges of `width`
// auxiliary functions) exceed the machine, before anything is allocated.
void require_memory(const ViewD& j3c_ao, const ViewD& c_occ, const ViewD& c_vir, std::size_t width, bool on_pool,
                    const MoArgNames& names);

}  // namespace detail

}  // namespace tavrel::df
