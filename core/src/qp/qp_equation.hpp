// The linearised one-shot (G0W0) quasiparticle equation applied element by element.
#pragma once

#include <vector>

#include "common/array.hpp"

namespace tavrel::qp {

struct OneShotQp {
    std::vector<double> qp_energies;
    std::vector<double> z_factors;  // all 1
};

// E_i = ((e_i + Sigma_x,i) + Sigma_c,i) - Vxc,i. Throws CoreError InvalidInput (length mismatch) or
// NumericalError (a non-finite E_i).
OneShotQp solve_qp_equation(const ViewD& mo_energy, const ViewD& sigma_x, const ViewD& sigma_c, const ViewD& vxc);

}  // namespace tavrel::qp
