/*
 * Evaluates G_n(w) = 1 / (w + mu - e_n) for every frequency and orbital after checking that all
 * inputs are finite, and rejects any non-finite result.
 */
#include "selfenergy/green.hpp"

#include <cmath>
#include <string>

#include "common/memory.hpp"
#include "common/numfmt.hpp"

namespace tavrel::selfenergy {

std::vector<cplx> compute_green_function(const ViewZ& omega, const ViewD& mo_energy, double mu) {
    // The copies of both arguments; after their checks the [nfreq, nmo] values.
    memory::Footprint need;
    // The footprint check reserves room for both copies before they are made; the later require
    // adds the [nfreq, nmo] output to the same total.
    need.add(sizeof(cplx), {{"omega", omega.size()}}).add(sizeof(double), {{"mo_energy", mo_energy.size()}}).require();
    const std::vector<cplx> w = omega.to_vector();
    const std::vector<double> e = mo_energy.to_vector();
    for (const cplx& z : w)
        if (!std::isfinite(z.real()) || !std::isfinite(z.imag()))
            throw CoreError::invalid_input("Omega must be finite (no NaN/Inf)");
    if (!std::isfinite(mu)) throw CoreError::invalid_input("Chemical potential must be finite, got: " + numfmt::display(mu));
    for (double x : e)
        if (!std::isfinite(x)) throw CoreError::invalid_input("MO energies contain NaN or Inf values");

    const std::size_t nfreq = w.size(), nmo = e.size();
    need.add(sizeof(cplx), {{"omega", nfreq}, {"mo_energy", nmo}}).require();
    std::vector<cplx> g(nfreq * nmo);
    for (std::size_t k = 0; k < nfreq; ++k) {
        // With x = Re w + mu - e_n and y = Im w, 1/(x + iy) = (x - iy)/(x² + y²); for w = i, mu =
        // 0, e_n = 0 this gives x = 0, y = 1 and G = -i.
        const double shifted = w[k].real() + mu;
        const double y = w[k].imag();
        for (std::size_t n = 0; n < nmo; ++n) {
            const double x = shifted - e[n];
            const double den = x * x + y * y;
            g[k * nmo + n] = cplx(x / den, -y / den);
        }
    }
    // A frequency exactly on a pole (y = 0, x = 0) makes den zero and the value non-finite, which
    // this check turns into a NumericalError.
    for (const cplx& z : g)
        if (!std::isfinite(z.real()) || !std::isfinite(z.imag()))
            throw CoreError::numerical("Green's function contains NaN or Inf");
    return g;
}

}  // namespace tavrel::selfenergy
