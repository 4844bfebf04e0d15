#include "df/mo_transform.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <oneapi/tbb/enumerable_thread_specific.h>

#include "common/error.hpp"
#include "common/interrupt.hpp"
#include "common/log.hpp"
#include "common/memory.hpp"
#include "common/numfmt.hpp"
#include "common/pool.hpp"
#include "linalg/dense.hpp"

namespace tavrel::df {

namespace {

constexpr const char* kTarget = "tavrel_core::df::mo_transform";

// Bound of the half-transformed tensor of one group of chunks, in elements (32 MiB: wide enough slices
// for BLAS, small enough to stay in cache between the two products).
constexpr std::uint64_t kGroupElements = std::uint64_t{1} << 22;
// AOs ν per task of the first product: the packing of a strided tensor reads runs of this many
// neighbouring ν where ν is its fastest index.
constexpr std::size_t kNuBlock = 8;

// Saturating product and sum of counts.
using memory::add_bytes;
constexpr auto mul_sat = memory::bytes_of;

std::string dims_text(const ViewD& v) {
    return "[" + std::to_string(v.shape(0)) + ", " + std::to_string(v.shape(1)) + ", " + std::to_string(v.shape(2)) +
           "]";
}

// How the slices J[:, ν, p_start : p_start + w] reach BLAS: in place as row-major [n_ao, w] matrices (the
// auxiliary index contiguous), in place as column-major ones (the first AO index contiguous), or packed.
struct SliceAccess {
    enum class Kind { RowMajor, ColumnMajor, Packed } kind;
    std::size_t ld;
};

SliceAccess slice_access(const ViewD& j3c, std::size_t w) {
    const std::size_t n_ao = j3c.shape(0);
    const std::ptrdiff_t e = sizeof(double), s0 = j3c.stride(0), s2 = j3c.stride(2);
    auto leading = [&](std::ptrdiff_t s, std::size_t at_least) -> std::size_t {
        if (s <= 0 || s % e != 0 || static_cast<std::size_t>(s / e) < at_least) return 0;
        return static_cast<std::size_t>(s / e);
    };
    if (w <= 1 || s2 == e) {
        const std::size_t ld = n_ao <= 1 ? std::max<std::size_t>(w, 1) : leading(s0, w);
        if (ld != 0) return {SliceAccess::Kind::RowMajor, ld};
    }
    if (n_ao <= 1 || s0 == e) {
        const std::size_t ld = w <= 1 ? std::max<std::size_t>(n_ao, 1) : leading(s2, n_ao);
        if (ld != 0) return {SliceAccess::Kind::ColumnMajor, ld};
    }
    return {SliceAccess::Kind::Packed, 0};
}

// The planes J[:, :, P] as BLAS matrices in place: row-major [μ, ν] (ν contiguous) or column-major
// (μ contiguous). Such a tensor, e.g. the transposed view of an [n_aux, n_ao, n_ao] array, has its
// auxiliary index slowest, and slices over it would have to be packed.
struct PlaneAccess {
    bool ok, transposed;
    std::size_t ld;
};

PlaneAccess plane_access(const ViewD& j3c) {
    const std::size_t n_ao = j3c.shape(0);
    const std::ptrdiff_t e = sizeof(double), s0 = j3c.stride(0), s1 = j3c.stride(1);
    auto leading = [&](std::ptrdiff_t s) -> std::size_t {
        if (n_ao <= 1) return std::max<std::size_t>(n_ao, 1);
        if (s <= 0 || s % e != 0 || static_cast<std::size_t>(s / e) < n_ao) return 0;
        return static_cast<std::size_t>(s / e);
    };
    if (n_ao <= 1 || s1 == e)
        if (const std::size_t ld = leading(s0); ld != 0) return {true, false, ld};
    if (n_ao <= 1 || s0 == e)
        if (const std::size_t ld = leading(s1); ld != 0) return {true, true, ld};
    return {false, false, 0};
}

// Copies J[:, ν, p_start : p_start + w] for ν in [nu0, nu1) to dst[(ν − nu0)][μ][k], reading along the
// smallest source stride.
void pack_slices(const ViewD& j3c, std::size_t nu0, std::size_t nu1, std::size_t p_start, std::size_t w, double* dst) {
    const std::size_t n = j3c.shape(0), nb = nu1 - nu0;
    const std::ptrdiff_t s0 = j3c.stride(0), s1 = j3c.stride(1), s2 = j3c.stride(2);
    const char* first = reinterpret_cast<const char*>(j3c.ptr()) + static_cast<std::ptrdiff_t>(nu0) * s1 +
                        static_cast<std::ptrdiff_t>(p_start) * s2;
    auto at = [](const char* p) {
        double v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    auto off = [](std::size_t i, std::ptrdiff_t s) { return static_cast<std::ptrdiff_t>(i) * s; };
    const std::ptrdiff_t a0 = std::abs(s0), a1 = std::abs(s1), a2 = std::abs(s2);
    if (a2 <= a1 && a2 <= a0) {  // auxiliary index innermost
        for (std::size_t b = 0; b < nb; ++b)
            for (std::size_t mu = 0; mu < n; ++mu) {
                const char* src = first + off(b, s1) + off(mu, s0);
                double* out = dst + (b * n + mu) * w;
                for (std::size_t k = 0; k < w; ++k) out[k] = at(src + off(k, s2));
            }
    } else if (a1 <= a0) {  // second AO index innermost
        for (std::size_t mu = 0; mu < n; ++mu)
            for (std::size_t k = 0; k < w; ++k) {
                const char* src = first + off(mu, s0) + off(k, s2);
                for (std::size_t b = 0; b < nb; ++b) dst[(b * n + mu) * w + k] = at(src + off(b, s1));
            }
    } else {  // first AO index innermost
        for (std::size_t b = 0; b < nb; ++b)
            for (std::size_t k = 0; k < w; ++k) {
                const char* src = first + off(b, s1) + off(k, s2);
                for (std::size_t mu = 0; mu < n; ++mu) dst[(b * n + mu) * w + k] = at(src + off(mu, s0));
            }
    }
}

void check_shapes(const ViewD& j3c, const ViewD& c_occ, const ViewD& c_vir) {
    const std::size_t n_ao = j3c.shape(0);
    if (j3c.shape(1) != n_ao)
        throw CoreError::invalid_input("3-center integrals must have square AO dimensions, got " + dims_text(j3c));
    if (c_occ.shape(0) != n_ao || c_vir.shape(0) != n_ao)
        throw CoreError::invalid_input("MO coefficient dimensions don't match AO basis: AO=" + std::to_string(n_ao) +
                                       ", C_occ=" + std::to_string(c_occ.shape(0)) +
                                       ", C_vir=" + std::to_string(c_vir.shape(0)));
}

// Runs body(t) for t in [0, n): on the pool, or one after the other on this thread with BLAS serial;
// either way with interrupt checks on this thread in between (a tensor seen through zero strides can be
// far larger than its memory).
template <class Body>
void for_each_task(bool parallel, std::size_t n, Body&& body) {
    if (parallel) {
        pool::parallel_for_in_rounds(n, body, [] { interrupt::poll(); });
        return;
    }
    pool::BlasSerialGuard serial;
    for (std::size_t t = 0; t < n; ++t) {
        interrupt::poll();
        body(t);
    }
}

}  // namespace

// ---- range arithmetic ---------------------------------------------------------------------------

namespace detail {

Coefficients::Coefficients(const ViewD& c) : data(nullptr), cols(c.shape(1)), storage_(c) {
    data = storage_.data();
}

std::size_t chunks_per_group(std::size_t chunk, std::size_t n_ao, std::size_t n_occ, std::size_t n_chunks) {
    if (chunk == 0 || n_chunks == 0) return 1;
    const std::uint64_t per_chunk = mul_sat(mul_sat(n_ao, std::max<std::size_t>(n_occ, kNuBlock)), chunk);
    const std::uint64_t g = per_chunk == 0 ? n_chunks : std::max<std::uint64_t>(1, kGroupElements / per_chunk);
    return static_cast<std::size_t>(std::min<std::uint64_t>(g, n_chunks));
}

std::uint64_t truncate_u64(double x) {
    if (!(x > 0.0)) return 0;
    if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

bool reads_planes(const ViewD& j3c, std::size_t w) {
    return slice_access(j3c, w).kind == SliceAccess::Kind::Packed && plane_access(j3c).ok;
}

std::uint64_t range_scratch_elements(const ViewD& j3c, std::size_t n_occ, std::size_t w) {
    if (reads_planes(j3c, w)) return 0;  // the plane-by-plane products need no half-transformed range
    return mul_sat(mul_sat(n_occ, j3c.shape(0)), w);
}

std::uint64_t task_scratch_elements(const ViewD& j3c, std::size_t n_occ, std::size_t n_vir, std::size_t w) {
    if (reads_planes(j3c, w))
        return add_bytes(mul_sat(n_occ, j3c.shape(0)), mul_sat(mul_sat(kNuBlock, n_occ), n_vir));
    if (slice_access(j3c, w).kind != SliceAccess::Kind::Packed) return 0;
    return mul_sat(mul_sat(kNuBlock, j3c.shape(0)), w);
}

std::size_t task_count(const ViewD& j3c, std::size_t w) {
    const std::size_t per_task = reads_planes(j3c, w) ? w : j3c.shape(0);
    return (per_task + kNuBlock - 1) / kNuBlock;
}

void transform_range_into(const ViewD& j3c, const Coefficients& c_occ, const Coefficients& c_vir, std::size_t p_start,
                          std::size_t p_end, double* out, std::size_t ld, std::size_t col0, bool parallel,
                          double* work) {
    const std::size_t n_ao = j3c.shape(0), n_occ = c_occ.cols, n_vir = c_vir.cols, w = p_end - p_start;
    // Empty blocks, and an empty AO basis (the sum over AOs is zero): the zero-filled result stands.
    if (w == 0 || n_occ == 0 || n_vir == 0 || n_ao == 0) return;

    const SliceAccess access = slice_access(j3c, w);
    if (reads_planes(j3c, w)) {
        const PlaneAccess plane = plane_access(j3c);
        // Per auxiliary function P: T = (c_occᵀ · J[:, :, P]) · c_vir, [n_occ, n_vir], placed into column P.
        // Tasks take blocks of P; each writes its block's columns.
        const std::size_t n_pblocks = (w + kNuBlock - 1) / kNuBlock;
        tbb::enumerable_thread_specific<std::vector<double>> bufs;
        for_each_task(parallel, n_pblocks, [&](std::size_t b) {
            const std::size_t k0 = b * kNuBlock, k1 = std::min(w, k0 + kNuBlock), nk = k1 - k0;
            std::vector<double>& buf = bufs.local();
            const std::size_t half = n_occ * n_ao, block = n_occ * n_vir;
            if (buf.size() < half + kNuBlock * block) buf.resize(half + kNuBlock * block);
            double* hp = buf.data();
            double* t = buf.data() + half;
            for (std::size_t k = k0; k < k1; ++k) {
                const auto* jp = reinterpret_cast<const double*>(
                    reinterpret_cast<const char*>(j3c.ptr()) + static_cast<std::ptrdiff_t>(p_start + k) * j3c.stride(2));
                linalg::gemm(true, plane.transposed, n_occ, n_ao, n_ao, 1.0, c_occ.data, n_occ, jp, plane.ld, 0.0, hp,
                             n_ao);
                linalg::gemm(false, false, n_occ, n_vir, n_ao, 1.0, hp, n_ao, c_vir.data, n_vir, 0.0,
                             t + (k - k0) * block, n_vir);
            }
            for (std::size_t ia = 0; ia < block; ++ia) {
                double* row = out + ia * ld + col0 + k0;
                for (std::size_t k = 0; k < nk; ++k) row[k] = t[k * block + ia];
            }
        });
        return;
    }

    // First product, per AO ν: H[i][ν][k] = Σ_μ c_occ[μ, i] · j3c[μ, ν, p_start + k]. Tasks take blocks of ν.
    double* h = work;
    const auto* first = reinterpret_cast<const char*>(j3c.ptr()) + static_cast<std::ptrdiff_t>(p_start) * j3c.stride(2);
    const std::size_t n_blocks = (n_ao + kNuBlock - 1) / kNuBlock;
    tbb::enumerable_thread_specific<std::vector<double>> packs;
    for_each_task(parallel, n_blocks, [&](std::size_t b) {
        const std::size_t nu0 = b * kNuBlock, nu1 = std::min(n_ao, nu0 + kNuBlock);
        double* pack = nullptr;
        if (access.kind == SliceAccess::Kind::Packed) {
            std::vector<double>& buf = packs.local();
            if (buf.size() < kNuBlock * n_ao * w) buf.resize(kNuBlock * n_ao * w);
            pack = buf.data();
            pack_slices(j3c, nu0, nu1, p_start, w, pack);
        }
        for (std::size_t nu = nu0; nu < nu1; ++nu) {
            double* c = h + nu * w;
            if (access.kind == SliceAccess::Kind::Packed) {
                linalg::gemm(true, false, n_occ, w, n_ao, 1.0, c_occ.data, n_occ, pack + (nu - nu0) * n_ao * w, w, 0.0,
                             c, n_ao * w);
                continue;
            }
            const auto* slice = reinterpret_cast<const double*>(first + static_cast<std::ptrdiff_t>(nu) * j3c.stride(1));
            linalg::gemm(true, access.kind == SliceAccess::Kind::ColumnMajor, n_occ, w, n_ao, 1.0, c_occ.data, n_occ,
                         slice, access.ld, 0.0, c, n_ao * w);
        }
    });

    // Second product, per occupied orbital i: out[i·n_vir + a, col0 + k] = Σ_ν c_vir[ν, a] · H[i][ν][k].
    for_each_task(parallel, n_occ, [&](std::size_t i) {
        linalg::gemm(true, false, n_vir, w, n_ao, 1.0, c_vir.data, n_vir, h + i * n_ao * w, w, 0.0,
                     out + i * n_vir * ld + col0, ld);
    });
}

void require_memory(const ViewD& j3c, const ViewD& c_occ, const ViewD& c_vir, std::size_t width, bool on_pool,
                    const MoArgNames& names) {
    const std::uint64_t n_ao = j3c.shape(0), n_aux = j3c.shape(2), n_occ = c_occ.shape(1), n_vir = c_vir.shape(1);
    memory::Footprint need;
    need.add(sizeof(double), {{names.c_occ, n_occ}, {names.c_vir, n_vir}, {names.j3c, n_aux}});
    if (!c_occ.c_contiguous()) need.add(sizeof(double), {{names.c_occ, n_ao}, {names.c_occ, n_occ}});
    if (!c_vir.c_contiguous()) need.add(sizeof(double), {{names.c_vir, n_ao}, {names.c_vir, n_vir}});
    if (n_occ != 0 && n_vir != 0 && n_ao != 0 && width != 0) {
        need.add(sizeof(double), {{names.j3c, range_scratch_elements(j3c, n_occ, width)}});
        const std::uint64_t tasks = on_pool ? pool::concurrent_tasks(task_count(j3c, width)) : 1;
        need.add(sizeof(double), {{names.j3c, tasks}, {names.j3c, task_scratch_elements(j3c, n_occ, n_vir, width)}});
    }
    need.require();
}

}  // namespace detail

ArrayD transform_mo_chunk(const ViewD& j3c, const ViewD& c_occ, const ViewD& c_vir, std::size_t p_start,
                          std::size_t p_end) {
    if (p_start > p_end || p_end > j3c.shape(2))
        throw CoreError::invalid_input("auxiliary range [" + std::to_string(p_start) + ", " + std::to_string(p_end) +
                                       ") outside [0, " + std::to_string(j3c.shape(2)) + ")");
    const detail::Coefficients occ(c_occ), vir(c_vir);
    const std::size_t m = p_end - p_start;
    ArrayD block({occ.cols * vir.cols, m});
    detail::Workspace work(detail::range_scratch_elements(j3c, occ.cols, m));
    detail::transform_range_into(j3c, occ, vir, p_start, p_end, block.data(), m, 0, false, work.data());
    return block;
}

// ---- paths --------------------------------------------------------------------------------------

ArrayD transform_mo_sequential(const ViewD& j3c, const ViewD& c_occ, const ViewD& c_vir) {
    const std::size_t n_ao = j3c.shape(0), n_aux = j3c.shape(2), n_occ = c_occ.shape(1), n_vir = c_vir.shape(1);
    TAVREL_DEBUG(kTarget, "Using BLAS-optimized sequential transformation (n_ao=" + std::to_string(n_ao) +
                              ", n_occ=" + std::to_string(n_occ) + ", n_vir=" + std::to_string(n_vir) +
                              ", n_aux=" + std::to_string(n_aux) + ")");
    const detail::Coefficients occ(c_occ), vir(c_vir);
    ArrayD r({n_occ * n_vir, n_aux});
    // Cache-sized chunks, as many at a time as the group bound allows, on this thread.
    const std::size_t chunk = cache_chunk_size(default_blocking(), n_ao, n_aux);
    const std::size_t n_chunks = chunk == 0 ? 0 : (n_aux + chunk - 1) / chunk;
    const std::size_t width = detail::chunks_per_group(chunk, n_ao, n_occ, n_chunks) * chunk;
    detail::Workspace work(detail::range_scratch_elements(j3c, n_occ, std::min(width, n_aux)));
    for (std::size_t p = 0; p < n_aux; p += width) {
        interrupt::poll();
        const std::size_t end = std::min(n_aux, p + width);
        detail::transform_range_into(j3c, occ, vir, p, end, r.data(), n_aux, p, false, work.data());
    }
    return r;
}

std::size_t blocked_chunk_size(std::size_t n_ao, std::size_t n_occ, std::size_t n_vir, std::size_t n_aux,
                               const MoTransformConfig& config) {
    const std::uint64_t per_aux =
        mul_sat(8, add_bytes(mul_sat(n_ao, add_bytes(n_ao, n_occ)), mul_sat(n_occ, n_vir)));
    // |limit| · 1e9 truncated toward zero: NaN gives 0, values beyond the range the largest value.
    const std::uint64_t budget = detail::truncate_u64(std::fabs(config.memory_limit_gb) * 1e9);
    // An empty problem (per_aux = 0) takes the largest chunk the clamps allow.
    std::uint64_t chunk = per_aux == 0 ? std::numeric_limits<std::uint64_t>::max() : budget / per_aux;
    chunk = std::min<std::uint64_t>(chunk, config.max_chunk_size);
    chunk = std::max<std::uint64_t>(chunk, std::max<std::size_t>(config.min_chunk_size, 1));  // never empty
    chunk = std::min<std::uint64_t>(chunk, n_aux);
    return static_cast<std::size_t>(chunk);
}

ArrayD transform_mo_blocked(const ViewD& j3c, const ViewD& c_occ, const ViewD& c_vir, const MoTransformConfig& config) {
    const std::size_t n_ao = j3c.shape(0), n_aux = j3c.shape(2), n_occ = c_occ.shape(1), n_vir = c_vir.shape(1);
    TAVREL_DEBUG(kTarget, "Using blocked parallel transformation");
    const std::size_t chunk = blocked_chunk_size(n_ao, n_occ, n_vir, n_aux, config);
    TAVREL_INFO(kTarget, "Using chunk size: " + std::to_string(chunk) + " for " + std::to_string(n_aux) +
                             " auxiliary functions");
    const detail::Coefficients occ(c_occ), vir(c_vir);
    ArrayD s({n_occ * n_vir, n_aux});
    if (chunk == 0) return s;  // n_aux = 0
    const std::size_t n_chunks = (n_aux + chunk - 1) / chunk;
    // Chunk by chunk, each transformed on the pool into its own columns of the result.
    detail::Workspace work(detail::range_scratch_elements(j3c, n_occ, chunk));
    for (std::size_t c = 0; c < n_chunks; ++c) {
        interrupt::poll();
        const std::size_t p0 = c * chunk, p1 = std::min(n_aux, p0 + chunk);
        TAVREL_DEBUG(kTarget, "Processing chunk " + std::to_string(c) + " [" + std::to_string(p0) + ", " +
                                  std::to_string(p1) + ")");
        detail::transform_range_into(j3c, occ, vir, p0, p1, s.data(), n_aux, p0, true, work.data());
    }
    return s;
}

// ---- entry --------------------------------------------------------------------------------------

ArrayD transform_mo_3center(const ViewD& j3c, const ViewD& c_occ, const ViewD& c_vir, const MoArgNames& names) {
    log::Span span(log::Level::Info, kTarget, "transform_mo_3center");
    return transform_mo_3center_with_config(j3c, c_occ, c_vir, MoTransformConfig{}, names);
}

ArrayD transform_mo_3center_with_config(const ViewD& j3c, const ViewD& c_occ, const ViewD& c_vir,
                                        const MoTransformConfig& config, const MoArgNames& names) {
    log::Span span(log::Level::Info, kTarget, "transform_mo_3center_with_config");
    check_shapes(j3c, c_occ, c_vir);
    const std::size_t n_ao = j3c.shape(0), n_aux = j3c.shape(2), n_occ = c_occ.shape(1), n_vir = c_vir.shape(1);
    const std::uint64_t n_trans = mul_sat(n_occ, n_vir);

    TAVREL_INFO(kTarget, "Transforming 3-center integrals: (" + std::to_string(n_ao) + ", " + std::to_string(n_ao) +
                             ", " + std::to_string(n_aux) + ") -> (" + std::to_string(n_trans) + ", " +
                             std::to_string(n_aux) + ")");
    TAVREL_INFO(kTarget, "Using BLAS-optimized matrix operations (307 GFLOP/s typical)");
    const std::uint64_t bytes = mul_sat(
        mul_sat(8, n_aux), add_bytes(mul_sat(n_ao, add_bytes(n_ao, n_occ)), n_trans));
    TAVREL_INFO(kTarget, "Memory requirement: " + numfmt::fixed(static_cast<double>(bytes) / 1e9, 2) +
                             " GB (available: " + numfmt::fixed(config.memory_limit_gb, 2) + " GB)");

    enum class Path { Parallel, Blocked, Sequential };
    const Path path = n_aux >= 51 && config.use_parallel    ? Path::Parallel
                      : n_aux >= 101 && config.use_blocking ? Path::Blocked
                                                            : Path::Sequential;
    // The peak this call holds: result, coefficient copies, one group's half-transformed tensor and the
    // packing buffers of the tasks that can run at once.
    {
        std::size_t width = 0;
        if (path == Path::Blocked) {
            width = blocked_chunk_size(n_ao, n_occ, n_vir, n_aux, config);
        } else {
            const std::size_t chunk = cache_chunk_size(
                path == Path::Parallel ? blocking_for_aux(n_aux) : default_blocking(), n_ao, n_aux);
            const std::size_t n_chunks = chunk == 0 ? 0 : (n_aux + chunk - 1) / chunk;
            width = std::min(n_aux, detail::chunks_per_group(chunk, n_ao, n_occ, n_chunks) * chunk);
        }
        detail::require_memory(j3c, c_occ, c_vir, width, path != Path::Sequential, names);
    }

    ArrayD r;
    switch (path) {
        case Path::Parallel:
            r = transform_mo_3center_parallel_optimized(j3c, c_occ, c_vir, thread_config_for_size(mul_sat(
                                                                                    mul_sat(n_ao, n_ao), n_aux)),
                                                        blocking_for_aux(n_aux));
            break;
        case Path::Blocked: r = transform_mo_blocked(j3c, c_occ, c_vir, config); break;
        case Path::Sequential: r = transform_mo_sequential(j3c, c_occ, c_vir); break;
    }

    const std::size_t rows = r.shape(0), cols = r.shape(1);
    if (rows != n_trans)
        throw CoreError::invalid_input("Wrong number of transitions: expected " + std::to_string(n_trans) + ", got " +
                                       std::to_string(rows));
    if (cols != n_aux)
        throw CoreError::invalid_input("Wrong number of auxiliary functions: expected " + std::to_string(n_aux) +
                                       ", got " + std::to_string(cols));
    // One pass: the finiteness check, and the statistics when their record is written.
    const double* v = r.data();
    const std::size_t n = r.size();
    const bool stats = log::enabled(log::Level::Info, kTarget);
    double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity(), sum = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        if (!std::isfinite(v[k])) throw CoreError::numerical("MO-transformed integrals contain non-finite values");
        if (stats) {
            lo = std::min(lo, v[k]);
            hi = std::max(hi, v[k]);
            sum += v[k];
        }
    }
    if (stats)
        TAVREL_INFO(kTarget, "MO transformation complete: min=" + numfmt::fixed(lo, 6) + ", max=" +
                                 numfmt::fixed(hi, 6) + ", mean=" + numfmt::fixed(sum / static_cast<double>(n), 6));
    return r;
}

}  // namespace tavrel::df
