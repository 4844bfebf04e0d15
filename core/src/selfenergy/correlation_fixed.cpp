/*
 * Computes the diagonal self-energy from a caller's Green's function, one pool task per frequency.
 * Each task forms eps = I − P0(iω) and inverts it by Cholesky, then by LU, and falls back to the
 * identity when both fail. It turns the inverse into W, contracts W with the tensor into (n|W|m),
 * and weighs each term by G_m. Per-frequency contributions are stored separately and summed in
 * frequency order on the calling thread. The sum is then checked for finiteness and a large
 * imaginary part.
 */
#include "common/array.hpp"
#include "selfenergy/correlation_fixed.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "common/memory.hpp"
#include "common/numfmt.hpp"
#include "common/out.hpp"
#include "common/pool.hpp"
#include "dielectric/inversion.hpp"
#include "selfenergy/pair_screening.hpp"

namespace tavrel::selfenergy {

namespace {
constexpr double kMinusOneOverPi = -0.3183098861837907;
constexpr double kImagWarning = 1e-5;
}  // namespace

std::vector<cplx> compute_correlation_fixed(const ViewZ& green, const ViewD& p0, const ViewD& lpq, std::size_t n_freqs,
                                            std::size_t n_weights) {
    const std::size_t nfreq = green.shape(0), nmo = green.shape(1);
    const std::size_t naux = p0.shape(1);
    auto s = [](std::size_t v) { return std::to_string(v); };
    // This check comes first, so a frequency-count mismatch between green and p0 is reported
    // before the screening shape checks.
    if (nfreq != p0.shape(0))
        throw CoreError::dimension_mismatch("Green function nfreq " + s(nfreq) + " != P₀ nfreq " + s(p0.shape(0)));
    check_screening_shapes(p0, lpq, nmo, n_freqs, n_weights);

    // Copies of strided arguments, the contributions of every frequency and each task's matrices.
    const std::uint64_t tasks = pool::concurrent_tasks(nfreq);
    memory::Footprint need;
    if (!green.c_contiguous()) need.add(sizeof(cplx), {{"green_function", green.size()}});
    if (!p0.c_contiguous()) need.add(sizeof(double), {{"p0", p0.size()}});
    if (!lpq.c_contiguous()) need.add(sizeof(double), {{"lpq", lpq.size()}});
    // Holds the contributions of every frequency, nfreq × nmo complex values.
    need.add(sizeof(cplx), {{"green_function", nfreq}, {"green_function", nmo}})
        .add(2 * sizeof(double), {{"p0", tasks}, {"p0", naux}, {"p0", naux}})
        .add(sizeof(double), {{"lpq", tasks}, {"lpq", nmo}, {"lpq", nmo}})
        .require();
    const Contiguous<cplx> g(green);
    const Contiguous<double> p(p0);
    const Contiguous<double> l(lpq);
    const PairScreening pairs(l.data(), naux, nmo);
    const std::size_t nn = naux * naux;

    std::vector<cplx> contrib(nfreq * nmo);
    pool::parallel_for(nfreq, [&](std::size_t w) {
        std::vector<double> eps(nn);
        const double* pw = p.data() + w * nn;
        for (std::size_t i = 0; i < nn; ++i) eps[i] = -pw[i];
        for (std::size_t i = 0; i < naux; ++i) eps[i * naux + i] += 1.0;

        std::vector<double> inv(eps);
        // A failed Cholesky may leave inv partly overwritten, so it is restored from eps before LU
        // is tried.
        if (dielectric::try_inverse_cholesky(naux, inv.data(), dielectric::Triangle::Upper)) {
            inv = eps;
            if (auto lu = dielectric::try_inverse_lu(naux, inv.data())) {
                out::stderr_line("WARNING: Epsilon singular at freq " + std::to_string(w) + ": " + *lu);
                // The identity becomes zero after the shift below, so W is zero and this frequency
                // adds nothing.
                std::fill(inv.begin(), inv.end(), 0.0);
                for (std::size_t i = 0; i < naux; ++i) inv[i * naux + i] = 1.0;
            }
        }
        for (std::size_t i = 0; i < naux; ++i) inv[i * naux + i] -= 1.0;  // W = eps^-1 - I

        std::vector<double> nm(nmo * nmo);
        pairs.apply(inv.data(), nm.data());
        for (std::size_t n = 0; n < nmo; ++n) {
            cplx sum(0.0, 0.0);
            for (std::size_t m = 0; m < nmo; ++m) {
                const double v = nm[n * nmo + m];
                const cplx gm = g.data()[w * nmo + m];
                // v is real, so it scales the real and imaginary parts of G_m alike.
                sum = cplx(sum.real() + v * gm.real(), sum.imag() + v * gm.imag());
            }
            contrib[w * nmo + n] = cplx(sum.real() * kMinusOneOverPi, sum.imag() * kMinusOneOverPi);
        }
    });

    // Summing in fixed frequency order makes the result independent of which thread ran which
    // frequency.
    std::vector<cplx> sigma(nmo, cplx(0.0, 0.0));
    for (std::size_t w = 0; w < nfreq; ++w)
        for (std::size_t n = 0; n < nmo; ++n) sigma[n] += contrib[w * nmo + n];

    for (const cplx& z : sigma)
        if (!std::isfinite(z.real()) || !std::isfinite(z.imag())) throw CoreError::numerical("Σᶜ contains NaN or Inf");
    double max_imag = 0.0;
    for (const cplx& z : sigma) max_imag = std::max(max_imag, std::fabs(z.imag()));
    // The warning is strict and only a message; the sum is still returned.
    if (max_imag > kImagWarning)
        out::stderr_line("WARNING: Σᶜ has large imaginary part: " + numfmt::exp(max_imag, 2));
    return sigma;
}

}  // namespace tavrel::selfenergy
