/*
 * Implements the kernels behind the imaginary-axis self-energy: input checks, a setup that charges
 * the whole evaluation's memory before building its grid, Fermi level and shifted energies, the
 * transition rows and the response Pi, the propagator weights and their sum into sigma, and the
 * screened contraction. The contraction is built once per tensor: it packs the symmetric (and,
 * where needed, antisymmetric) parts of its (p, m) columns. Each grid point then fills w_rows
 * through from_cholesky or from_inverse. add_sigma reads those rows through row_of, so a
 * ScreenedContraction's distinct() order must match the w_rows layout the caller allocates.
 */
#include "selfenergy/ac_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/blas.hpp"
#include "common/error.hpp"
#include "common/memory.hpp"
#include "common/pool.hpp"
#include "dielectric/p0_kernel.hpp"
#include "linalg/dense.hpp"
#include "selfenergy/ac_footprint.hpp"

namespace tavrel::selfenergy::detail {

// The tensor's rank and squareness are checked before anything else, so check_orbitals always gets
// a valid nmo taken from shape(1).
void check_inputs(const ViewD& mo_energy, const ViewD& lpq, const std::vector<std::size_t>& orbs, std::size_t nocc) {
    if (lpq.ndim() != 3)
        throw CoreError::dimension_mismatch("Lpq must have three dimensions, got " + std::to_string(lpq.ndim()));
    const std::size_t n1 = lpq.shape(1), n2 = lpq.shape(2);
    if (n1 != n2)
        throw CoreError::dimension_mismatch("Lpq not square in MO dimensions: " + std::to_string(n1) + " x " +
                                            std::to_string(n2));
    check_orbitals(mo_energy, n1, orbs, nocc);
}

void check_orbitals(const ViewD& mo_energy, std::size_t nmo, const std::vector<std::size_t>& orbs, std::size_t nocc) {
    // nocc must be at least 1 and below nmo because make_setup reads energies[nocc - 1] and
    // energies[nocc] for the Fermi level.
    if (nocc == 0 || nocc >= nmo)
        throw CoreError::invalid_input("Invalid nocc=" + std::to_string(nocc) + ": must be in range [1, " +
                                       std::to_string(nmo) + ")");
    if (mo_energy.ndim() != 1 || mo_energy.shape(0) < nmo)
        throw CoreError::invalid_input("mo_energy has " + std::to_string(mo_energy.size()) + " entries, fewer than the " +
                                       std::to_string(nmo) + " orbitals of Lpq");
    for (std::size_t r = 0; r < orbs.size(); ++r)
        if (orbs[r] >= nmo)
            throw CoreError::invalid_input("orbs[" + std::to_string(r) + "] = " + std::to_string(orbs[r]) +
                                           " is out of range for " + std::to_string(nmo) + " orbitals");
}

// Example: with point_bytes = 1 MiB, fit = 64 MiB / 1 MiB = 64; with 6 threads, 64 / 6 = 10, so
// whole = 60 and the result is min(nw, 60). When one point exceeds 64 MiB, fit is 0 and whole
// becomes one point per thread. point_bytes of 0 returns nw and so avoids the division.
std::size_t held_points(std::size_t nw, std::uint64_t point_bytes, std::size_t threads) {
    if (point_bytes == 0) return nw;
    // A thread count of 0 is treated as 1, so the division below never divides by zero.
    threads = std::max<std::size_t>(threads, 1);
    const std::uint64_t fit = kHeldContributionBytes / point_bytes;
    const std::uint64_t whole = std::max<std::uint64_t>(fit / threads, 1) * threads;
    return static_cast<std::size_t>(std::min<std::uint64_t>(nw, whole));
}

// Column 0 is the zero frequency, because make_setup leaves omega_occ[0] and omega_vir[0] at zero.
// Occupied rows take the frequencies with negative imaginary part and virtual rows the positive
// ones. The sigma array starts at zero for add_sigma to accumulate into.
ImagAxisSigma zero_sigma_on_grid(const AcSetup& s) {
    const std::size_t norbs = s.orbs.size();
    ImagAxisSigma result{ArrayZ({norbs, s.nw_sigma}), ArrayZ({norbs, s.nw_sigma})};
    for (std::size_t r = 0; r < norbs; ++r) {
        const auto& om = s.orbs[r] < s.nocc ? s.omega_occ : s.omega_vir;
        for (std::size_t l = 0; l < s.nw_sigma; ++l) result.omega(r, l) = om[l];
    }
    return result;
}

// Example: omega = 0.5i, fermi = -0.2, e_m = -0.5 gives E = (0 - 0.2 + 0.5) + 0.5i = 0.3 + 0.5i.
// Rows are orbitals and columns frequencies.
ArrayZ shifted_energies(const std::vector<double>& energies, const std::vector<cplx>& omega, double fermi) {
    const std::size_t nmo = energies.size(), nws = omega.size();
    ArrayZ e({nmo, nws});
    for (std::size_t m = 0; m < nmo; ++m)
        for (std::size_t l = 0; l < nws; ++l)
            e(m, l) = cplx((omega[l].real() + fermi) - energies[m], omega[l].imag());
    return e;
}

// copied is set whenever the view is not C-contiguous, and the footprint then charges a row-major
// copy.
TensorShape shape_of(const ViewD& lpq) { return {lpq.shape(0), lpq.shape(1), !lpq.c_contiguous()}; }

AcSetup make_setup(const ViewD& mo_energy, const TensorShape& tensor, const std::vector<std::size_t>& orbs,
                   std::size_t nocc, const ACGridConfig& config, const LegendreGrid* grid, bool keeps_w) {
    // Refused before anything is built: a grid size beyond the limit, then whatever the machine cannot
    // hold of what get_sigma_diag (or the frequency cache, with the W factors it keeps) builds on this
    // setup.
    if (const auto err = grid_size_error("nw", config.nw)) throw CoreError::invalid_input(*err);
    memory::Footprint need;
    const AcSizes sizes{tensor.naux, tensor.nmo, nocc, orbs.size(), distinct_orbitals(orbs), tensor.copied, keeps_w};
    add_ac_footprint(need, sizes, config, {"nw", "lpq", "orbs"});
    need.require();

    AcSetup s;
    s.naux = tensor.naux;
    s.nmo = tensor.nmo;
    s.nocc = nocc;
    s.nvir = s.nmo - nocc;
    s.orbs = orbs;
    s.energies.resize(s.nmo);
    for (std::size_t m = 0; m < s.nmo; ++m) s.energies[m] = mo_energy(m);

    // A supplied grid is copied into the setup, while s.nw is taken from config, so the grid must
    // have config.nw nodes.
    s.grid = grid ? *grid : compute_scaled_legendre_grid(config.nw, config.x0);
    s.nw = config.nw;
    const std::vector<std::size_t> eval = evaluation_frequencies(s.grid, config.iw_cutoff);
    // One column more than the selected frequencies: column 0 stays at zero frequency. For
    // example, three indices below the cutoff give nw_sigma = 4.
    s.nw_sigma = 1 + eval.size();

    // Midpoint between the highest occupied and lowest virtual energy. For example, energies -0.4
    // and 0.2 give fermi = -0.1.
    s.fermi = (s.energies[nocc - 1] + s.energies[nocc]) * 0.5;
    s.omega_occ.assign(s.nw_sigma, cplx(0.0, 0.0));
    s.omega_vir.assign(s.nw_sigma, cplx(0.0, 0.0));
    for (std::size_t l = 1; l < s.nw_sigma; ++l) {
        const double w = s.grid.freqs[eval[l - 1]];
        s.omega_occ[l] = cplx(0.0, -w);
        s.omega_vir[l] = cplx(0.0, w);
    }
    s.e_occ = shifted_energies(s.energies, s.omega_occ, s.fermi);
    s.e_vir = shifted_energies(s.energies, s.omega_vir, s.fermi);
    return s;
}

// Transposes the occupied-virtual block so that each transition (i, a) is a contiguous row of naux
// values. It reads lpq as a row-major [naux, nmo, nmo] array, so a strided tensor must be copied
// first.
std::vector<double> occupied_virtual_rows(const double* lpq, std::size_t naux, std::size_t nmo, std::size_t nocc) {
    const std::size_t nvir = nmo - nocc;
    std::vector<double> ov(nocc * nvir * naux);
    // One task per occupied orbital, each filling its own transition rows (P outer within the task).
    pool::parallel_for(nocc, [&](std::size_t i) {
        double* dst = ov.data() + i * nvir * naux;
        for (std::size_t p = 0; p < naux; ++p) {
            const double* row = lpq + p * nmo * nmo + i * nmo + nocc;
            // Each task writes only its own nvir * naux slice of ov, so the tasks never overlap.
            for (std::size_t a = 0; a < nvir; ++a) dst[a * naux + p] = row[a];
        }
    });
    return ov;
}

std::vector<double> occupied_virtual_rows(const SymmetricBlocks& blocks) {
    const std::size_t nocc = blocks.nocc, nvir = blocks.nvir, naux = blocks.naux;
    std::vector<double> ov(nocc * nvir * naux);
    pool::parallel_for(nocc, [&](std::size_t i) {
        // Each copy_pair call fills the naux entries of one transition row at offset (i * nvir +
        // a) * naux, the same layout as the overload above.
        for (std::size_t a = 0; a < nvir; ++a) blocks.copy_pair(i, nocc + a, ov.data() + (i * nvir + a) * naux);
    });
    return ov;
}

void rho_response(const double* ov, std::size_t nocc, std::size_t nvir, std::size_t naux, const double* energies,
                  double w, double* out, std::vector<double>& f, std::vector<double>& work) {
    const std::size_t nrows = nocc * nvir;
    f.resize(nrows);
    bool finite = true;
    for (std::size_t i = 0; i < nocc; ++i)
        for (std::size_t a = 0; a < nvir; ++a) {
            const double d = energies[i] - energies[nocc + a];
            // Example: d = -0.5, w = 0.5 gives 4 * (-0.5 / 0.5) = -4. At w = 0 a degenerate pair
            // (d = 0) gives 0/0, which triggers the NaN branch below.
            const double v = 4.0 * (d / (d * d + w * w));
            f[i * nvir + a] = v;
            finite = finite && std::isfinite(v);
        }
    // A non-finite weight poisons every element, as the plain sum over rows would.
    if (!finite) {
        std::fill(out, out + naux * naux, std::nan(""));
        return;
    }
    // The output is zeroed because weighted_syrk_add_lower adds into it.
    std::fill(out, out + naux * naux, 0.0);
    // Blocks of rows added into the lower triangle, mirrored once at the end.
    const std::size_t block = std::max(kMinResponseRows, nocc + nvir);
    for (std::size_t r0 = 0; r0 < nrows; r0 += block)
        dielectric::weighted_syrk_add_lower(ov + r0 * naux, std::min(block, nrows - r0), naux, naux, f.data() + r0, out,
                                            work);
    // Only the lower triangle was accumulated. Mirroring after the last block gives the full
    // symmetric Pi.
    linalg::mirror_lower(naux, out, naux);
}

// The denominator is E^2 + w^2 with w real, so w^2 is added to the real part only. The weights are
// stored as [l][m] so add_sigma reads a contiguous run over m for each frequency.
void propagator_weights(const ArrayZ& e, double w, double wt, Propagator& g) {
    const std::size_t nmo = e.shape(0), nws = e.shape(1);
    g.re.resize(nmo * nws);
    g.im.resize(nmo * nws);
    const double w2 = w * w;
    for (std::size_t m = 0; m < nmo; ++m)
        for (std::size_t l = 0; l < nws; ++l) {
            const cplx x = e(m, l);
            cplx den = x * x;
            den = cplx(den.real() + w2, den.imag());
            const cplx v = (wt * x) / den;
            g.re[l * nmo + m] = v.real();
            g.im[l * nmo + m] = v.imag();
        }
}

// sigma is row-major [norbs, nw_sigma] and is accumulated, not overwritten. Repeated orbitals
// share one W row through row_of but each keeps its own sigma row.
void add_sigma(const double* w_rows, std::size_t nmo, const std::vector<std::size_t>& row_of,
               const std::vector<std::size_t>& orbs, std::size_t nocc, const Propagator& g_occ,
               const Propagator& g_vir, std::size_t nw_sigma, cplx* sigma) {
    for (std::size_t r = 0; r < orbs.size(); ++r) {
        const double* wr = w_rows + row_of[r] * nmo;
        const Propagator& g = orbs[r] < nocc ? g_occ : g_vir;
        for (std::size_t l = 0; l < nw_sigma; ++l) {
            const double* gre = g.re.data() + l * nmo;
            const double* gim = g.im.data() + l * nmo;
            double sre = 0.0, sim = 0.0;
            for (std::size_t m = 0; m < nmo; ++m) {
                sre += wr[m] * gre[m];
                sim += wr[m] * gim[m];
            }
            sigma[r * nw_sigma + l] += cplx(sre, sim) * kMinusInvPi;
        }
    }
}

// Negates every entry, then adds 1 on the diagonal: eps = 1 - Pi. With n = 0 nothing is touched.
void one_minus(std::size_t n, double* m) {
    for (std::size_t i = 0; i < n * n; ++i) m[i] = -m[i];
    for (std::size_t i = 0; i < n; ++i) m[i * n + i] += 1.0;
}

// For n = 0, 0 is returned without calling LAPACK. A positive code is the order of the leading
// minor that is not positive definite. The row-major lower triangle is left as it was.
std::int64_t cholesky_upper(std::size_t n, double* a) {
    if (n == 0) return 0;
    // The row-major upper triangle is the column-major lower one: a = L L^T with L = U^T.
    const auto ln = blas::dim(n);
    return LAPACKE_dpotrf_work(LAPACK_COL_MAJOR, 'L', ln, a, ln);
}

// ---- screened contraction -------------------------------------------------------------------------

void ScreenedContraction::set_jobs(const std::vector<std::size_t>& orbs) {
    const std::size_t nmo = nmo_;
    // Distinct orbitals in order of first appearance.
    std::vector<std::size_t> slot(nmo, kNoTarget);
    row_of_.resize(orbs.size());
    for (std::size_t r = 0; r < orbs.size(); ++r) {
        const std::size_t p = orbs[r];
        if (slot[p] == kNoTarget) {
            slot[p] = distinct_.size();
            distinct_.push_back(p);
        }
        row_of_[r] = slot[p];
    }

    // Every index is below nmo, so nmo distinct orbitals means all of them are requested. Only
    // pairs p <= m are then formed, and each value also fills the mirror entry W[slot[m], p]; the
    // diagonal is written once. For nmo = 3 there are 6 jobs.
    if (distinct_.size() == nmo && nmo > 0) {
        const std::size_t njobs = nmo * (nmo + 1) / 2;
        jp_.reserve(njobs);
        jm_.reserve(njobs);
        t1_.reserve(njobs);
        t2_.reserve(njobs);
        for (std::size_t p = 0; p < nmo; ++p)
            for (std::size_t m = p; m < nmo; ++m) {
                jp_.push_back(static_cast<std::uint32_t>(p));
                jm_.push_back(static_cast<std::uint32_t>(m));
                t1_.push_back(slot[p] * nmo + m);
                t2_.push_back(m == p ? kNoTarget : slot[m] * nmo + p);
            }
    } else {
        // Otherwise there is one job per (distinct orbital, m) with no mirror target: nmo jobs per
        // distinct orbital.
        for (std::size_t u = 0; u < distinct_.size(); ++u)
            for (std::size_t m = 0; m < nmo; ++m) {
                jp_.push_back(static_cast<std::uint32_t>(distinct_[u]));
                jm_.push_back(static_cast<std::uint32_t>(m));
                t1_.push_back(u * nmo + m);
                t2_.push_back(kNoTarget);
            }
    }
    const std::size_t njobs = jp_.size();
    // Zeroed because both constructors accumulate the squared norms into these.
    ss_.assign(njobs, 0.0);
    tt_.assign(njobs, 0.0);
    packed_s_.resize(naux_ * njobs);
}

ScreenedContraction::ScreenedContraction(const double* lpq, std::size_t naux, std::size_t nmo,
                                         const std::vector<std::size_t>& orbs)
    : naux_(naux), nmo_(nmo) {
    set_jobs(orbs);
    // Pack s = (a + b)/2 block by block (so that the evaluations read contiguous blocks), with s . s
    // and t . t per job summed over the auxiliary index in ascending order. One task per block, each
    // writing only its own columns.
    const std::size_t njobs = jp_.size(), nn = nmo * nmo;
    // Ceiling division: 2500 jobs give three blocks of 1024, 1024 and 452 columns.
    const std::size_t nblocks = (njobs + kContractionColumns - 1) / kContractionColumns;
    pool::parallel_for(nblocks, [&](std::size_t b) {
        const std::size_t j0 = b * kContractionColumns, n = std::min(kContractionColumns, njobs - j0);
        // Block b starts at naux * j0 and is laid out [naux, n], q outer, which is the layout
        // evaluate copies out.
        double* blk = packed_s_.data() + naux * j0;
        for (std::size_t q = 0; q < naux; ++q) {
            const double* t = lpq + q * nn;
            double* d = blk + q * n;
            for (std::size_t j = 0; j < n; ++j) {
                const std::size_t p = jp_[j0 + j], m = jm_[j0 + j];
                const double x = t[p * nmo + m], y = t[m * nmo + p];
                const double sv = (x + y) * 0.5, tv = (x - y) * 0.5;
                d[j] = sv;
                // Each job's norms are written only by its own block's task, summed in ascending
                // q, so the sums do not depend on the thread count.
                ss_[j0 + j] += sv * sv;
                tt_[j0 + j] += tv * tv;
            }
        }
    });
    constexpr double kRounding = 0x1p-52;
    for (std::size_t j = 0; j < njobs; ++j)
        if (tt_[j] > kRounding * ss_[j] || std::isnan(tt_[j])) tjobs_.push_back(j);
    // tjobs_ is ascending, so one sweep finds each block's first entry. Example: tjobs_ {3, 1500}
    // with 2500 jobs give t_start_ {0, 1, 2, 2}.
    std::size_t k = 0;
    for (std::size_t j0 = 0; j0 < njobs; j0 += kContractionColumns) {
        t_start_.push_back(k);
        while (k < tjobs_.size() && tjobs_[k] < j0 + kContractionColumns) ++k;
    }
    t_start_.push_back(k);
    packed_t_.resize(naux * tjobs_.size());
    pool::parallel_for(nblocks, [&](std::size_t b) {
        // Block b's t columns occupy entries t_start_[b] to t_start_[b + 1] of tjobs_ and are laid
        // out [naux, nt].
        const std::size_t k0 = t_start_[b], nt = t_start_[b + 1] - k0;
        double* blk = packed_t_.data() + naux * k0;
        for (std::size_t q = 0; q < naux; ++q) {
            const double* t = lpq + q * nn;
            for (std::size_t i = 0; i < nt; ++i) {
                const std::size_t p = jp_[tjobs_[k0 + i]], m = jm_[tjobs_[k0 + i]];
                blk[q * nt + i] = (t[p * nmo + m] - t[m * nmo + p]) * 0.5;
            }
        }
    });
}

ScreenedContraction::ScreenedContraction(const SymmetricBlocks& blocks, const std::vector<std::size_t>& orbs)
    : naux_(blocks.naux), nmo_(blocks.nmo()) {
    set_jobs(orbs);
    // The tensor is symmetric: s is the element itself (the mean of two equal values, exactly) and t
    // vanishes. The columns of a block are gathered a few at a time from the blocks' rows; one task
    // per block, each writing only its own columns, with s . s summed in ascending order as above.
    const std::size_t naux = naux_, njobs = jp_.size();
    const std::size_t nblocks = (njobs + kContractionColumns - 1) / kContractionColumns;
    // All zeros: no block has t columns, tt_ stays zero and packed_t_ stays empty.
    t_start_.assign(nblocks + 1, 0);
    pool::parallel_for(nblocks, [&](std::size_t b) {
        constexpr std::size_t kGather = 16;
        const std::size_t j0 = b * kContractionColumns, n = std::min(kContractionColumns, njobs - j0);
        double* blk = packed_s_.data() + naux * j0;
        // Per-task scratch: kGather columns are copied in, then transposed into the block's [naux,
        // n] layout.
        std::vector<double> cols(kGather * naux);
        for (std::size_t g0 = 0; g0 < n; g0 += kGather) {
            const std::size_t w = std::min(kGather, n - g0);
            for (std::size_t i = 0; i < w; ++i) blocks.copy_pair(jp_[j0 + g0 + i], jm_[j0 + g0 + i], cols.data() + i * naux);
            for (std::size_t q = 0; q < naux; ++q)
                for (std::size_t i = 0; i < w; ++i) {
                    const double sv = cols[i * naux + q];
                    blk[q * n + g0 + i] = sv;
                    ss_[j0 + g0 + i] += sv * sv;
                }
        }
    });
}

void ScreenedContraction::scatter(std::size_t j0, std::size_t n, const double* values, double* w_rows) const {
    for (std::size_t j = 0; j < n; ++j) {
        w_rows[t1_[j0 + j]] = values[j];
        // The mirror target is set only in the all-orbitals layout, for off-diagonal pairs.
        if (t2_[j0 + j] != kNoTarget) w_rows[t2_[j0 + j]] = values[j];
    }
}

// Shared block loop: transform(x, n, out) adds a quadratic form of every column of x [naux, n] to
// out[n]; with `minus_norms` the squared norm of the column is subtracted afterwards.
template <class Transform>
void ScreenedContraction::evaluate(double* w_rows, Workspace& ws, bool minus_norms, Transform&& transform) const {
    const std::size_t njobs = jp_.size();
    for (std::size_t j0 = 0, blk = 0; j0 < njobs; j0 += kContractionColumns, ++blk) {
        const std::size_t n = std::min(kContractionColumns, njobs - j0);
        // The block is copied into scratch because a transform may overwrite its input in place,
        // as DTRMM and DTRSM do in from_cholesky.
        ws.s.assign(packed_s_.begin() + static_cast<std::ptrdiff_t>(naux_ * j0),
                    packed_s_.begin() + static_cast<std::ptrdiff_t>(naux_ * (j0 + n)));
        ws.acc.assign(n, 0.0);
        transform(ws.s, n, ws.acc);
        if (minus_norms)
            for (std::size_t j = 0; j < n; ++j) ws.acc[j] -= ss_[j0 + j];

        // Antisymmetric parts of the columns of this block, if any.
        const std::size_t k0 = t_start_[blk], nt = t_start_[blk + 1] - k0;
        if (nt > 0) {
            ws.t.assign(packed_t_.begin() + static_cast<std::ptrdiff_t>(naux_ * k0),
                        packed_t_.begin() + static_cast<std::ptrdiff_t>(naux_ * (k0 + nt)));
            ws.tacc.assign(nt, 0.0);
            transform(ws.t, nt, ws.tacc);
            for (std::size_t i = 0; i < nt; ++i) {
                const std::size_t j = tjobs_[k0 + i];
                // With minus_norms, the t term is |U^-T t|^2 - |t|^2, and it is subtracted because
                // a^T M b = s^T M s - t^T M t. j - j0 is the column's position within this block.
                ws.acc[j - j0] -= minus_norms ? ws.tacc[i] - tt_[j] : ws.tacc[i];
            }
        }
        // Each block's values are written to W only after both its s and t parts are complete.
        scatter(j0, n, ws.acc.data(), w_rows);
    }
}

void ScreenedContraction::from_cholesky(double* u, double* w_rows, Workspace& ws) const {
    const auto ln = blas::dim(naux_);
    // U^-1 in place. The inversion refuses only an exact zero on the diagonal, which a successful
    // factorisation never leaves, and then leaves `u` as it was: the columns are solved against the
    // factor instead.
    const bool inverted = linalg::invert_upper_triangular(naux_, u, naux_);
    // acc[j] = |U^-T x_j|^2, so that acc - |x|^2 = x^T (eps^-1 - 1) x.
    evaluate(w_rows, ws, true, [&](std::vector<double>& x, std::size_t n, std::vector<double>& acc) {
        // With no auxiliary functions, acc stays zero.
        if (naux_ == 0) return;
        // DTRMM with U^-1 transposed and DTRSM solving U^T y = x both give U^-T x in place. x is
        // row-major [naux, n] with leading dimension n.
        if (inverted)
            cblas_dtrmm(CblasRowMajor, CblasLeft, CblasUpper, CblasTrans, CblasNonUnit, ln, blas::dim(n), 1.0, u, ln,
                        x.data(), blas::dim(n));
        else
            cblas_dtrsm(CblasRowMajor, CblasLeft, CblasUpper, CblasTrans, CblasNonUnit, ln, blas::dim(n), 1.0, u, ln,
                        x.data(), blas::dim(n));
        for (std::size_t q = 0; q < naux_; ++q) {
            const double* r = x.data() + q * n;
            for (std::size_t j = 0; j < n; ++j) acc[j] += r[j] * r[j];
        }
    });
}

void ScreenedContraction::from_inverse(const double* pi_inv, double* w_rows, Workspace& ws) const {
    // acc[j] = x_j^T Pi_inv x_j.
    evaluate(w_rows, ws, false, [&](std::vector<double>& x, std::size_t n, std::vector<double>& acc) {
        ws.y.resize(naux_ * n);
        // y = Pi_inv^T x over the whole block, then acc[j] is the column-wise dot product of y and
        // x.
        linalg::gemm(true, false, naux_, n, naux_, 1.0, pi_inv, naux_, x.data(), n, 0.0, ws.y.data(), n);
        for (std::size_t q = 0; q < naux_; ++q) {
            const double* r = x.data() + q * n;
            const double* y = ws.y.data() + q * n;
            for (std::size_t j = 0; j < n; ++j) acc[j] += y[j] * r[j];
        }
    });
}

// Both members read lpq as a contiguous row-major [naux, nmo, nmo] array.
TensorBlocks::TensorBlocks(const double* lpq, std::size_t naux, std::size_t nmo, std::size_t nocc,
                           const std::vector<std::size_t>& orbs)
    : ov(occupied_virtual_rows(lpq, naux, nmo, nocc)), contraction(lpq, naux, nmo, orbs) {}

TensorBlocks::TensorBlocks(const SymmetricBlocks& blocks, const std::vector<std::size_t>& orbs)
    : ov(occupied_virtual_rows(blocks)), contraction(blocks, orbs) {}

}  // namespace tavrel::selfenergy::detail
