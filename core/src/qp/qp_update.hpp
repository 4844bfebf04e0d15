// Quasiparticle equation of one orbital, E = e_p + sigma_x + Re Sigma_c(E - mu) - vxc, with Sigma_c the
// continued fraction of that orbital: a linearised step, or damped Newton with a bisection fallback.
#pragma once

#include <cstddef>
#include <string>

#include "common/array.hpp"
#include "common/error.hpp"

namespace tavrel::qp {

// One orbital's continued fraction: n coefficients and their support points, possibly strided.
struct PadeRow {
    const cplx* points = nullptr;
    std::size_t point_stride = 1;
    const cplx* coeffs = nullptr;
    std::size_t coeff_stride = 1;
    std::size_t n = 0;
    cplx operator()(double x) const;
};

// Z = min(z_max, max(z_min, Z)); NaN becomes z_min.
double clamp_z(double z, double z_min, double z_max);

struct QpLinearized {
    double energy;
    double z;
    cplx sigma_c;  // S(E_start - mu)
};

// Sigma_c and its forward-difference slope (step 1e-6) at E_start, and the linearised step about that
// point: E = E_start + Z ((sigma_x + Re S - vxc) + (e_p - E_start)), which is e_p + Z ((sigma_x + Re S) -
// vxc) exactly when E_start = e_p (G0W0).
QpLinearized update_qp_linearized(const PadeRow& s, double e_p, double sigma_x, double vxc, double mu, double e_start,
                                  double z_min, double z_max);

struct QpNewtonSettings {
    double e_hf = 0.0;
    double sigma_x = 0.0;
    double vxc = 0.0;
    double fermi_level = 0.0;
    std::size_t max_iterations = 50;
    double energy_tolerance = 1e-8;
    double initial_scale = 1.0;
    double min_scale = 0.1;
    double max_scale = 1.0;
    double max_step = 1.0;
    double derivative_step = 1e-6;
    double z_min = 0.1;
    double z_max = 0.999;
    std::size_t max_bisection_steps = 30;
    bool verbose = false;
    bool five_point_derivative = true;
    bool bisection_fallback = true;
};

struct QpSolution {
    std::string method;  // "newton" or "bisection"
    double qp_energy = 0.0;
    double residual = 0.0;
    std::size_t iterations = 0;
    cplx sigma_c;
    double z_factor = 0.0;
    bool converged = true;
};

// The quasiparticle equation could not be evaluated: a NumericalError carrying the energy it stands for,
// the non-finite iterate itself, or NaN when the residual at a finite energy is NaN or infinite (the
// equation has no solution there to report).
class QpNotFinite : public CoreError {
public:
    QpNotFinite(std::string message, double energy)
        : CoreError(Kind::NumericalError, std::move(message)), energy_(energy) {}
    double energy() const noexcept { return energy_; }

private:
    double energy_;
};

// Damped Newton from `guess`, then bisection around the guess. A tolerance that is not > 0 is CoreError
// InvalidInput. Newton stops as converged when |f| < tolerance or when a step falls below the rounding of
// E (no later step could change it); interrupt checks every 1024 steps. Neither converging is a CoreError
// ConvergenceError. A non-finite energy or residual ends the Newton loop at once with QpNotFinite, without
// the bisection: nothing could come of either. With `verbose` the progress lines go to standard output.
QpSolution solve_qp_newton(const PadeRow& s, const QpNewtonSettings& st, double guess);

}  // namespace tavrel::qp
