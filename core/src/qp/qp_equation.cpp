/*
 * Checks that the four per-orbital vectors have one length and that their copies fit in memory,
 * then applies the linearised one-shot equation with every Z factor set to 1. Finiteness is tested
 * only after all energies are formed, so the lowest non-finite index is the one reported.
 */
#include "qp/qp_equation.hpp"

#include <cmath>
#include <utility>
#include <string>

#include "common/memory.hpp"
#include "common/numfmt.hpp"

namespace tavrel::qp {

OneShotQp solve_qp_equation(const ViewD& mo_energy, const ViewD& sigma_x, const ViewD& sigma_c, const ViewD& vxc) {
    const std::size_t n_mo = mo_energy.shape(0);
    // mo_energy fixes the length, and each other view is compared with it by name, so the message
    // says which argument differs.
    const std::pair<const char*, const ViewD*> others[] = {{"sigma_x", &sigma_x}, {"sigma_c", &sigma_c}, {"vxc", &vxc}};
    for (const auto& [name, view] : others)
        if (view->shape(0) != n_mo)
            throw CoreError::invalid_input(std::string(name) + " dimension mismatch: expected " + std::to_string(n_mo) +
                                           ", got " + std::to_string(view->shape(0)));
    // Copies of the four arguments, the energies and the Z factors.
    memory::Footprint().add(6 * sizeof(double), {{"mo_energy", n_mo}}).require();
    const std::vector<double> e = mo_energy.to_vector(), x = sigma_x.to_vector(), c = sigma_c.to_vector(),
                              v = vxc.to_vector();
    OneShotQp r;
    r.qp_energies.resize(n_mo);
    // The sum is grouped as ((e + x) + c) - v, as in the declared formula; floating-point addition
    // is not associative, so another order could change the last bit.
    for (std::size_t i = 0; i < n_mo; ++i) r.qp_energies[i] = ((e[i] + x[i]) + c[i]) - v[i];
    for (std::size_t i = 0; i < n_mo; ++i)
        if (!std::isfinite(r.qp_energies[i]))
            throw CoreError::numerical("QP energy[" + std::to_string(i) + "] is not finite: " +
                                       numfmt::display(r.qp_energies[i]));
    r.z_factors.assign(n_mo, 1.0);
    return r;
}

}  // namespace tavrel::qp
