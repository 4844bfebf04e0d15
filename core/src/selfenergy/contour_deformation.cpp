#include "common/array.hpp"
#include "selfenergy/contour_deformation.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "common/interrupt.hpp"
#include "common/memory.hpp"
#include "common/numfmt.hpp"
#include "common/out.hpp"
#include "common/pool.hpp"
#include "dielectric/inversion.hpp"
#include "selfenergy/pair_screening.hpp"

namespace tavrel::selfenergy {

namespace {

constexpr double kMinusOneOverPi = -0.3183098861837907;
// Used only to print values in eV; results stay in Hartree.
constexpr double kHartreeToEv = 27.211386;

void line(const std::string& text) { out::stderr_line(text); }
std::string e(double v, int decimals) { return numfmt::exp(v, decimals); }
std::string complex_text(const cplx& z, int decimals) { return e(z.real(), decimals) + " + " + e(z.imag(), decimals) + "i"; }

// body(w) for every frequency on the pool, with interrupt checks between rounds of frequencies.
template <class Body>
void in_rounds(std::size_t nfreq, Body&& body) {
    // The poll runs on the calling thread between rounds, never inside a frequency's task.
    pool::parallel_for_in_rounds(nfreq, body, [] { interrupt::poll(); });
}

}  // namespace

std::vector<cplx> compute_correlation_pyscf_cd(const ViewD& mo_energy, double eta, const ViewD& p0, const ViewD& lpq,
                                               const ViewD& freqs, const ViewD& weights) {
    const std::size_t nmo = mo_energy.shape(0);
    const std::size_t nfreq = p0.shape(0), naux = p0.shape(1);
    // All shape checks come before the first report line, so dimension errors leave no output.
    check_screening_shapes(p0, lpq, nmo, freqs.shape(0), weights.shape(0));
    auto s = [](std::size_t v) { return std::to_string(v); };

    // Copies of the arguments, W for every frequency and (n|W|m) for every frequency (held together).
    memory::Footprint need;
    need.add(sizeof(double), {{"mo_energy", nmo}})
        .add(sizeof(double), {{"freqs", nfreq}})
        .add(sizeof(double), {{"weights", nfreq}})
        .add(sizeof(double) * (p0.c_contiguous() ? 1 : 2), {{"p0", nfreq}, {"p0", naux}, {"p0", naux}})
        .add(sizeof(std::optional<std::string>), {{"p0", nfreq}});
    if (!lpq.c_contiguous()) need.add(sizeof(double), {{"lpq", lpq.size()}});
    // The nfreq pair matrices of nmo × nmo, counted together with W because both live at once.
    need.add(sizeof(double), {{"p0", nfreq}, {"lpq", nmo}, {"lpq", nmo}}).require();
    const std::vector<double> eps_mo = mo_energy.to_vector();
    const std::vector<double> omega = freqs.to_vector();
    const std::vector<double> wt = weights.to_vector();

    line("\n=== PySCF CD Σᶜ CALCULATION ===");
    line("Parameters:");
    line("  nmo = " + s(nmo) + ", naux = " + s(naux) + ", nfreq = " + s(nfreq));
    line("  eta = " + e(eta, 4) + " Ha");
    line("  Orbital energies:");
    for (std::size_t i = 0; i < std::min<std::size_t>(nmo, 5); ++i)
        line("    ε[" + s(i) + "] = " + e(eps_mo[i], 6) + " Ha");
    line("\nPre-computing W(iω) for all frequencies...");

    // W(iw) = (I - P0(iw))^-1 - I by LU, every frequency its own task; the first singular frequency
    // in index order ends the call.
    const Contiguous<double> p(p0);
    const std::size_t nn = naux * naux;
    std::vector<double> wmat(nfreq * nn);
    std::vector<std::optional<std::string>> failure(nfreq);
    in_rounds(nfreq, [&](std::size_t w) {
        double* m = wmat.data() + w * nn;
        const double* pw = p.data() + w * nn;
        // Each task writes only its own naux² block of wmat and its own failure slot, so tasks
        // share no writable data.
        for (std::size_t i = 0; i < nn; ++i) m[i] = -pw[i];
        for (std::size_t i = 0; i < naux; ++i) m[i * naux + i] += 1.0;
        // A message comes back on failure; the diagonal is still shifted back afterwards, but that
        // block is never used.
        failure[w] = dielectric::try_inverse_lu(naux, m);
        for (std::size_t i = 0; i < naux; ++i) m[i * naux + i] -= 1.0;
    });
    // Scanned after all tasks finish, in index order, so the reported frequency is the lowest
    // singular one whichever thread failed first.
    for (std::size_t w = 0; w < nfreq; ++w)
        if (failure[w]) {
            line("ERROR: Epsilon singular at freq " + s(w) + ": " + *failure[w]);
            throw CoreError::numerical("Epsilon singular at frequency " + s(w));
        }

    // (n|W(iw)|m) for all pairs: one DGEMM per frequency.
    const Contiguous<double> l(lpq);
    const PairScreening pairs(l.data(), naux, nmo);
    std::vector<double> wnm(nfreq * nmo * nmo);
    in_rounds(nfreq, [&](std::size_t w) { pairs.apply(wmat.data() + w * nn, wnm.data() + w * nmo * nmo); });
    wmat.clear();
    wmat.shrink_to_fit();

    line("\nComputing Σᶜ for each target orbital...");
    std::vector<cplx> sigma(nmo);
    for (std::size_t n = 0; n < nmo; ++n) {
        interrupt::poll();
        if (n <= 2) line("\n=== TARGET ORBITAL n=" + s(n) + " (ε_n=" + e(eps_mo[n], 6) + " Ha) ===");
        double ar = 0.0, ai = 0.0;
        for (std::size_t w = 0; w < nfreq; ++w) {
            const double om2 = omega[w] * omega[w];
            for (std::size_t m = 0; m < nmo; ++m) {
                const double wmn = wnm[(w * nmo + n) * nmo + m];
                // +1 only when e_n > e_m strictly; equal energies, including m = n, take −1.
                const double sign = eps_mo[n] > eps_mo[m] ? 1.0 : -1.0;
                const double er = -eps_mo[m], ei = -eta * sign;
                // emo^2 + w^2, then weight * emo / that.
                const double dr = er * er - ei * ei + om2, di = er * ei + ei * er;
                const double nr = wt[w] * er, ni = wt[w] * ei;
                const double den = dr * dr + di * di;
                // Complex division by the conjugate. Example: e_m = −0.5, eta = 0, ω = 1 and
                // weight 1 give er = 0.5, d = 1.25 and g = 0.4.
                const double gr = (nr * dr + ni * di) / den, gi = (ni * dr - nr * di) / den;
                const double tr = wmn * gr, ti = wmn * gi;
                ar += tr;
                ai += ti;
                // Detailed terms are printed only for orbital 0, frequency 0 and the first two m.
                if (n == 0 && w == 0 && m <= 1) {
                    line("    m=" + s(m) + ": ε_m=" + e(eps_mo[m], 6) + ", sign=" + numfmt::display(sign));
                    line("      emo = " + complex_text({er, ei}, 6));
                    line("      G_m = " + complex_text({gr, gi}, 6));
                    line("      W[m,n] = " + e(wmn, 6));
                    line("      term = " + complex_text({tr, ti}, 6));
                }
            }
        }
        // −1/π is applied once, after all frequencies and orbitals are summed.
        sigma[n] = cplx(ar * kMinusOneOverPi, ai * kMinusOneOverPi);
        if (n <= 2) {
            line("  Σᶜ[" + s(n) + "] = " + complex_text(sigma[n], 8) + " Ha");
            line("         = " + e(sigma[n].real() * kHartreeToEv, 6) + " eV (real part)");
        }
    }

    line("\n=== FINAL RESULTS ===");
    for (std::size_t i = 0; i < std::min<std::size_t>(nmo, 5); ++i)
        line("  Σᶜ[" + s(i) + "] = " + e(sigma[i].real(), 8) + " Ha = " + e(sigma[i].real() * kHartreeToEv, 6) +
             " eV (Im: " + e(sigma[i].imag(), 3) + ")");
    line("\n=== SIGN CHECK ===");
    // The check only prints ✓ or ✗ from the signs of orbitals 0 and 1; it changes no value and
    // throws nothing.
    if (nmo >= 2) {
        line("  HOMO (n=0): Σᶜ=" + e(sigma[0].real(), 6) + " Ha → " +
             (sigma[0].real() < 0.0 ? "NEGATIVE ✓" : "POSITIVE ✗"));
        line("  LUMO (n=1): Σᶜ=" + e(sigma[1].real(), 6) + " Ha → " +
             (sigma[1].real() > 0.0 ? "POSITIVE ✓" : "NEGATIVE ✗"));
    }
    line("=== PySCF CD Σᶜ COMPLETE ===\n");

    // Checked after the report, so non-finite values are printed before the throw.
    for (const cplx& z : sigma)
        if (!std::isfinite(z.real()) || !std::isfinite(z.imag())) throw CoreError::numerical("Σᶜ contains NaN or Inf");
    return sigma;
}

}  // namespace tavrel::selfenergy
