#include "common/array.hpp"
#include "dielectric/polarizability.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "common/pool.hpp"
#include "dielectric/p0_kernel.hpp"

namespace tavrel::dielectric {

namespace {

bool all_finite(const double* v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

}  // namespace

ArrayD compute_polarizability_p0(const ViewD& ia_p, const ViewD& mo_energy, const ViewD& mo_occ, const ViewD& freqs) {
    // The copies of the arguments (checked against each other below), then the result and the work of
    // the frequency tasks once the sizes are known to agree.
    memory::Footprint need;
    if (!ia_p.c_contiguous()) need.add(sizeof(double), {{"ia_p", ia_p.size()}});
    need.add(sizeof(double), {{"mo_energy", mo_energy.size()}})
        .add(2 * sizeof(double), {{"mo_occ", mo_occ.size()}})  // the values and the orbital lists
        .add(sizeof(double), {{"freqs", freqs.size()}})
        .require();
    const Contiguous<double> b(ia_p);
    const std::vector<double> energy = mo_energy.to_vector();
    const std::vector<double> occ = mo_occ.to_vector();
    const std::vector<double> w = freqs.to_vector();

    std::vector<std::size_t> occupied, virtuals;
    for (std::size_t p = 0; p < occ.size(); ++p) {
        if (occ[p] > 0.5) occupied.push_back(p);
        if (occ[p] < 0.5) virtuals.push_back(p);
    }
    const std::size_t n_occ = ia_p.shape(0), n_virt = ia_p.shape(1), n_aux = ia_p.shape(2);
    if (occupied.size() != n_occ || virtuals.size() != n_virt)
        throw CoreError::invalid_input("Occupation mismatch: expected " + std::to_string(n_occ) + "/" +
                                       std::to_string(n_virt) + ", got " + std::to_string(occupied.size()) + "/" +
                                       std::to_string(virtuals.size()));
    // Orbital numbers come from mo_occ; mo_energy must reach every one of them.
    if (!occupied.empty()) check_index(occupied.back(), energy.size(), "mo_energy");
    if (!virtuals.empty()) check_index(virtuals.back(), energy.size(), "mo_energy");

    const std::size_t nfreq = w.size();
    const std::size_t ntrans = n_occ * n_virt;
    static const char* kNonFinite = "P₀ contains NaN or Inf values";

    // A non-finite (ia|P) reaches every element of its row and column of every slice.
    if (nfreq > 0 && n_aux > 0 && !all_finite(b.data(), ntrans * n_aux)) throw CoreError::numerical(kNonFinite);

    // Each task weights a copy of the transition rows (at most all of them for one sign).
    need.add(sizeof(double), {{"ia_p", ntrans}})
        .add(sizeof(double), {{"freqs", nfreq}, {"ia_p", n_aux}, {"ia_p", n_aux}})
        .add(sizeof(double), {{"ia_p", pool::concurrent_tasks(nfreq)}, {"ia_p", ntrans}, {"ia_p", n_aux + 1}})
        .require();

    // Transition energies, row r = j*n_virt + t of the [ntrans, n_aux] block.
    std::vector<double> d(ntrans);
    for (std::size_t j = 0; j < n_occ; ++j)
        for (std::size_t t = 0; t < n_virt; ++t) d[j * n_virt + t] = energy[occupied[j]] - energy[virtuals[t]];

    ArrayD out({nfreq, n_aux, n_aux});
    std::vector<char> bad(nfreq, 0);
    pool::parallel_for(nfreq, [&](std::size_t k) {
        const double om = w[k];
        std::vector<double> f(ntrans);
        for (std::size_t r = 0; r < ntrans; ++r) f[r] = (d[r] * 4.0) / (d[r] * d[r] + om * om);
        // A non-finite weight (0/0 for a degenerate pair at w = 0) makes the whole slice non-finite.
        if (n_aux > 0 && !all_finite(f.data(), ntrans)) {
            bad[k] = 1;
            return;
        }
        std::vector<double> work;
        weighted_syrk(b.data(), ntrans, n_aux, n_aux, f.data(), out.data() + k * n_aux * n_aux, work);
    });
    for (std::size_t k = 0; k < nfreq; ++k)
        if (bad[k]) throw CoreError::numerical(kNonFinite);
    for (double x : out.vec())
        if (!std::isfinite(x)) throw CoreError::numerical(kNonFinite);
    return out;
}

void legacy_polarizability_ri() { throw Panic("not implemented: Legacy PolarizabilityRI - use S3-2 implementation"); }

}  // namespace tavrel::dielectric
