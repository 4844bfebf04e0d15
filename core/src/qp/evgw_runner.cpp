#include "qp/evgw_runner.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/pool.hpp"

namespace tavrel::qp {

std::optional<ShapeError> check_shape(std::uint64_t count, const std::vector<std::uint64_t>& dims) {
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t nonzero = 1;
    bool any_zero = false;
    for (std::uint64_t d : dims) {
        if (d == 0) {
            any_zero = true;
            continue;
        }
        if (nonzero > kMax / d) return ShapeError::Overflow;
        nonzero *= d;
    }
    const std::uint64_t total = any_zero ? 0 : nonzero;
    if (total > count) return ShapeError::OutOfBounds;
    if (total != count) return ShapeError::IncompatibleShape;
    return std::nullopt;
}

std::string shape_error_text(ShapeError e) {
    switch (e) {
        case ShapeError::IncompatibleShape:
            return "ShapeError/IncompatibleShape: incompatible shapes";
        case ShapeError::OutOfBounds:
            return "ShapeError/OutOfBounds: out of bounds indexing";
        case ShapeError::Overflow:
            return "ShapeError/Overflow: arithmetic overflow";
    }
    return "ShapeError";
}

std::optional<QpSolverKind> parse_qp_solver(const std::string& s) {
    if (s == "linearized" || s == "linear") return kQpLinearized;
    if (s == "newton" || s == "newton-raphson" || s == "solved") return kQpNewton;
    return std::nullopt;
}

ArrayD assemble_full_tensor(const double* ia, const double* mi, const double* ab, std::size_t n_occ,
                            std::size_t n_vir, std::size_t n_aux) {
    const std::size_t n_mo = n_occ + n_vir, nn = n_mo * n_mo;
    ArrayD out({n_aux, n_mo, n_mo});
    // Source row of (p, q): every (p, i) from mi, (i, a) from ia, (a, b) from ab; together they cover
    // every pair once.
    auto source = [&](std::size_t p, std::size_t q) -> const double* {
        if (q < n_occ) return mi + (p * n_occ + q) * n_aux;
        if (p < n_occ) return ia + (p * n_vir + (q - n_occ)) * n_aux;
        return ab + ((p - n_occ) * n_vir + (q - n_occ)) * n_aux;
    };
    // Transpose in tiles of q so that each auxiliary row is written in short contiguous runs.
    // One task per row p, each writing only the entries (P, p, q).
    constexpr std::size_t kTile = 16;
    double* dst = out.data();
    pool::parallel_for(n_mo, [&](std::size_t p) {
        const double* src[kTile];
        for (std::size_t q0 = 0; q0 < n_mo; q0 += kTile) {
            const std::size_t w = std::min(kTile, n_mo - q0);
            for (std::size_t j = 0; j < w; ++j) src[j] = source(p, q0 + j);
            for (std::size_t P = 0; P < n_aux; ++P) {
                double* row = dst + P * nn + p * n_mo + q0;
                for (std::size_t j = 0; j < w; ++j) row[j] = src[j][P];
            }
        }
    });
    pool::parallel_for(n_aux, [&](std::size_t P) {
        double* b = dst + P * nn;
        for (std::size_t p = 0; p < n_mo; ++p)
            for (std::size_t q = p + 1; q < n_mo; ++q) {
                const double v = (b[p * n_mo + q] + b[q * n_mo + p]) * 0.5;
                b[p * n_mo + q] = v;
                b[q * n_mo + p] = v;
            }
    });
    return out;
}

double frobenius_norm(const ArrayD& a) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * a[i];
    return std::sqrt(s);
}

ArrayD occupied_block(const ArrayD& lpq_aux, std::size_t n_occ) {
    const std::size_t n_aux = lpq_aux.shape(0), n_mo = lpq_aux.shape(1);
    ArrayD mi({n_mo, n_occ, n_aux});
    // One task per orbital m, each filling its own rows.
    pool::parallel_for(n_mo, [&](std::size_t m) {
        for (std::size_t P = 0; P < n_aux; ++P)
            for (std::size_t i = 0; i < n_occ; ++i) mi[(m * n_occ + i) * n_aux + P] = lpq_aux(P, m, i);
    });
    return mi;
}

}  // namespace tavrel::qp
