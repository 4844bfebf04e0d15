/*
 * Solves one orbital's quasiparticle equation against its continued fraction S, which PadeRow
 * evaluates in Thiele's form. The linearised update takes one Newton step from a start energy
 * using a forward-difference slope. solve_qp_newton iterates damped Newton steps with an adaptive
 * scale and a step cap, then bisects a bracket around the guess if the iteration budget runs out.
 * Both solvers clamp Z to [z_min, z_max] and return S at the point where they stop.
 */
#include "qp/qp_update.hpp"

#include <cmath>
#include <limits>

#include "common/error.hpp"
#include "common/interrupt.hpp"
#include "common/numfmt.hpp"
#include "common/out.hpp"
#include "selfenergy/pade.hpp"

namespace tavrel::qp {

namespace {

// max / min that take the bound when the other operand is NaN.
double max_or(double bound, double v) { return std::isnan(v) ? bound : std::max(bound, v); }
double min_or(double bound, double v) { return std::isnan(v) ? bound : std::min(bound, v); }

// Holds references to the row and the settings, so both must outlive it. The two-argument form
// reuses an S value the Newton loop has already evaluated, so each step calls the fraction once
// for the residual.
struct Residual {
    const PadeRow& s;
    const QpNewtonSettings& st;
    // r(E) = E - e_hf - sigma_x - Re S(E - mu) + vxc, left to right.
    double operator()(double e, const cplx& sv) const { return e - st.e_hf - st.sigma_x - sv.real() + st.vxc; }
    double operator()(double e) const { return (*this)(e, s(e - st.fermi_level)); }
};

// Central difference of Re S: the five-point stencil (error of order h^4, four evaluations) or the
// three-point one (error of order h^2, two evaluations). Callers form Z = 1 / (1 - slope) from it.
double slope(const PadeRow& s, double x, const QpNewtonSettings& st) {
    const double h = st.derivative_step;
    if (st.five_point_derivative)
        return (8.0 * (s(x + h).real() - s(x - h).real()) - (s(x + 2.0 * h).real() - s(x - 2.0 * h).real())) /
               (12.0 * h);
    return (s(x + h).real() - s(x - h).real()) / (2.0 * h);
}

}  // namespace

cplx PadeRow::operator()(double x) const {
    return selfenergy::evaluate_pade_thiele(points, point_stride, coeffs, coeff_stride, n, x);
}

// Example with bounds 0.1 and 0.999: z = 1.2 gives 0.999, z = -3 gives 0.1, and z = 0.8 is kept.
double clamp_z(double z, double z_min, double z_max) {
    if (std::isnan(z)) return z_min;
    return std::min(z_max, std::max(z_min, z));
}

QpLinearized update_qp_linearized(const PadeRow& s, double e_p, double sigma_x, double vxc, double mu, double e_start,
                                  double z_min, double z_max) {
    const double x = e_start - mu;
    const cplx sv = s(x);
    const double sp = s(x + 1e-6).real();
    // Z = 1 / (1 - (Re S(x + h) - Re S(x)) / h) with h = 1e-6. Example: a slope of -0.25 gives Z =
    // 0.8. A slope of exactly 1 gives infinity, which clamps to z_max, and a slope above 1 gives a
    // negative Z, which clamps to z_min.
    const double z = clamp_z(1.0 / (1.0 - (sp - sv.real()) / 1e-6), z_min, z_max);
    // One Newton step on r(E) = E - e_p - sigma_x - Re S(E - mu) + vxc from E_start, the point where S
    // and its slope are taken: E = E_start - Z r(E_start). Its fixed point solves the equation. From
    // E_start = e_p the bracket's last term is an exact zero, so the step is e_p + Z ((sigma_x + Re S) -
    // vxc) to the last bit.
    return {e_start + z * (((sigma_x + sv.real()) - vxc) + (e_p - e_start)), z, sv};
}

QpSolution solve_qp_newton(const PadeRow& s, const QpNewtonSettings& st, double guess) {
    const Residual r{s, st};
    const double tol = st.energy_tolerance;
    // |f| < tol can never hold for a tolerance of 0 (or NaN).
    if (!(tol > 0.0))
        throw CoreError::invalid_input("energy_tolerance must be a number > 0, got " + numfmt::display(tol));
    if (st.verbose) {
        out::stdout_line("Newton-Raphson QP solver:");
        out::stdout_line("  ε_HF = " + numfmt::fixed(st.e_hf, 6) + " Ha, Σx = " + numfmt::fixed(st.sigma_x, 6) +
                         " Ha, Vxc = " + numfmt::fixed(st.vxc, 6) + " Ha");
        out::stdout_line("  Initial guess: E = " + numfmt::fixed(guess, 6) + " Ha");
    }
    double e = guess;
    // f_prev starts at the largest double, so the first step never halves the scale; a first
    // residual below half of that value may still raise the scale by 1.2.
    double f_prev = std::numeric_limits<double>::max();
    double scale = st.initial_scale;
    for (std::size_t n = 0; n < st.max_iterations; ++n) {
        // Polls after every 1024 steps, first at step 1024, so short solves never pay for the
        // check.
        if (n % 1024 == 1023) interrupt::poll();
        if (!std::isfinite(e))
            throw QpNotFinite("Newton-Raphson energy is " + numfmt::display(e) + " at step " + std::to_string(n + 1),
                              e);
        const double x = e - st.fermi_level;
        const cplx sv = s(x);
        const double f = r(e, sv);
        if (!std::isfinite(f))
            throw QpNotFinite("Newton-Raphson residual is " + numfmt::display(f) + " at E = " + numfmt::display(e) +
                                  " (step " + std::to_string(n + 1) + ")",
                              std::numeric_limits<double>::quiet_NaN());
        if (tol > std::fabs(f)) {
            const double z = clamp_z(1.0 / (1.0 - slope(s, x, st)), st.z_min, st.z_max);
            if (st.verbose)
                out::stdout_line("  Converged in " + std::to_string(n + 1) + " iterations: E_QP = " +
                                 numfmt::fixed(e, 6) + " Ha (Z = " + numfmt::fixed(z, 4) + ")");
            return {"newton", e, std::fabs(f), n + 1, sv, z, true};
        }
        // fp is r'(E) = 1 - d Re S/dE. Near zero the Newton quotient would explode, so the step
        // instead moves against the sign of f by |f|, at most max_step.
        const double fp = 1.0 - slope(s, x, st);
        double dx;
        if (std::fabs(fp) < 1e-10)
            dx = std::isnan(f) ? f : -std::copysign(1.0, f) * std::min(std::fabs(f), st.max_step);
        else
            dx = -f / fp;
        // The scale halves, down to min_scale, when |f| grew since the last step, and grows by
        // 1.2, up to max_scale, when |f| fell below half its previous value; otherwise it is kept.
        // Example: scale 1 with |f| going from 0.4 to 0.5 gives 0.5.
        if (std::fabs(f) > f_prev)
            scale = max_or(st.min_scale, scale * 0.5);
        else if (f_prev * 0.5 > std::fabs(f) && st.max_scale > scale)
            scale = min_or(st.max_scale, scale * 1.2);
        // The raw step is clipped to [-max_step, max_step] before scaling, so one iteration moves
        // E by at most scale * max_step Ha.
        dx = std::min(st.max_step, max_or(-st.max_step, dx));
        const double next = e + scale * dx;
        if (next == e) {
            // The step is below the rounding of E: no later step changes anything, so E is the root as
            // closely as the equation can place it.
            const double z = clamp_z(1.0 / (1.0 - slope(s, x, st)), st.z_min, st.z_max);
            if (st.verbose)
                out::stdout_line("  Converged in " + std::to_string(n + 1) + " iterations (step below rounding): E_QP = " +
                                 numfmt::fixed(e, 6) + " Ha (Z = " + numfmt::fixed(z, 4) + ")");
            return {"newton", e, std::fabs(f), n + 1, sv, z, true};
        }
        e = next;
        f_prev = std::fabs(f);
    }
    // f_prev here is |f| at the last energy evaluated.
    if (!st.bisection_fallback)
        throw CoreError(CoreError::Kind::ConvergenceError,
                        "Newton-Raphson failed to converge after " + std::to_string(st.max_iterations) +
                            " iterations (residual = " + numfmt::exp(f_prev, 2) + ")");

    if (st.verbose) out::stdout_line("  Newton did not converge, trying bisection...");
    // Takes the first of the half-widths 2, 4, 8 and 16 Ha around the guess where r(guess - hw) *
    // r(guess + hw) is not positive (zero or NaN included). If none qualifies, the interval of
    // +-32 Ha is used without checking for a sign change.
    double a = guess - 32.0, b = guess + 32.0;
    for (double hw : {2.0, 4.0, 8.0, 16.0}) {
        if (!(r(guess - hw) * r(guess + hw) > 0.0)) {
            a = guess - hw;
            b = guess + hw;
            break;
        }
    }
    // Stops when |r(mid)| or the half-width falls below the tolerance. With tolerance 1e-8 and the
    // default 30 steps, only a +-2 Ha bracket (width test met at step 29) or a +-4 Ha bracket
    // (step 30) is sure to stop on width; wider brackets must meet the residual test.
    for (std::size_t n = 1; n <= st.max_bisection_steps; ++n) {
        const double mid = (a + b) * 0.5;
        const double f_mid = r(mid);
        if (tol > std::fabs(f_mid) || tol > (b - a) * 0.5) {
            const double x = mid - st.fermi_level;
            const cplx sv = s(x);
            const double z = clamp_z(1.0 / (1.0 - slope(s, x, st)), st.z_min, st.z_max);
            if (st.verbose)
                out::stdout_line("  Bisection converged in " + std::to_string(n) + " iterations: E_QP = " +
                                 numfmt::fixed(mid, 6) + " Ha");
            return {"bisection", mid, std::fabs(f_mid), n, sv, z, true};
        }
        const double f_a = r(a);
        // Keeps the half across which r changes sign, tested against r(a) recomputed each step;
        // when the product is not negative, the lower end moves up to mid.
        if (f_mid * f_a < 0.0)
            b = mid;
        else
            a = mid;
    }
    throw CoreError(CoreError::Kind::ConvergenceError, "Bisection fallback failed to converge");
}

}  // namespace tavrel::qp
