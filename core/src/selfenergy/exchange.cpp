#include "selfenergy/exchange.hpp"

#include <cmath>
#include <string>

#include "common/memory.hpp"
#include "common/pool.hpp"
#include "linalg/dense.hpp"

namespace tavrel::selfenergy {

std::vector<double> compute_exchange_selfenergy(const ViewD& ia_p, const ViewD& coulomb_matrix_inv, std::size_t n_mo) {
    const std::size_t n_occ = ia_p.shape(0), n_virt = ia_p.shape(1), n_aux = ia_p.shape(2);
    const std::size_t r = coulomb_matrix_inv.shape(0), c = coulomb_matrix_inv.shape(1);
    if (r != n_aux || c != n_aux)
        throw CoreError::invalid_input("DF metric dimension mismatch: expected (" + std::to_string(n_aux) + ", " +
                                       std::to_string(n_aux) + "), got (" + std::to_string(r) + ", " +
                                       std::to_string(c) + ")");
    if (n_occ + n_virt > n_mo)
        throw CoreError::invalid_input("Inconsistent MO dimensions: n_occ=" + std::to_string(n_occ) +
                                       ", n_virt=" + std::to_string(n_virt) + ", n_mo=" + std::to_string(n_mo));
    // The copies of both arguments; after their checks T, the [n_occ, n_occ] product and the result.
    memory::Footprint need;
    need.add(sizeof(double), {{"ia_p", ia_p.size()}})
        .add(sizeof(double), {{"coulomb_matrix_inv", r}, {"coulomb_matrix_inv", c}})
        .require();
    const ArrayD x = ia_p.to_owned();
    for (double v : x.vec())
        if (!std::isfinite(v)) throw CoreError::invalid_input("ia_p contains NaN or Inf values");
    const ArrayD v = coulomb_matrix_inv.to_owned();
    for (double e : v.vec())
        if (!std::isfinite(e)) throw CoreError::invalid_input("v_aux_inv contains NaN or Inf values");
    if (n_occ == 0)
        throw CoreError::invalid_input(
            "Failed to stack parallel results: unsupported operation: there are no occupied-orbital blocks to stack");
    need.add(sizeof(double), {{"ia_p", x.size()}})
        .add(sizeof(double), {{"ia_p", n_occ}, {"ia_p", n_occ}})
        .add(sizeof(double), {{"n_mo", n_mo}})
        .require();

    // T_i = (ia|P)_i V, one [n_virt, n_aux] block per occupied orbital, each written by its own task.
    const std::size_t block = n_virt * n_aux;
    std::vector<double> t(n_occ * block);
    pool::parallel_for(n_occ, [&](std::size_t i) {
        linalg::gemm(false, false, n_virt, n_aux, n_aux, 1.0, x.data() + i * block, n_aux, v.data(), n_aux, 0.0,
                     t.data() + i * block, n_aux);
    });

    // M = -(T X^T) over the flattened (a, P) index; every element must be finite. One BLAS thread keeps
    // the summation order fixed whatever the thread count.
    std::vector<double> m(n_occ * n_occ);
    pool::BlasSerialGuard serial;
    linalg::gemm(false, true, n_occ, n_occ, block, -1.0, t.data(), block, x.data(), block, 0.0, m.data(), n_occ);
    for (double e : m)
        if (!std::isfinite(e)) throw CoreError::numerical("Exchange self-energy contains NaN or Inf");

    std::vector<double> sigma(n_mo, 0.0);
    for (std::size_t i = 0; i < n_occ; ++i) sigma[i] = m[i * n_occ + i];
    return sigma;
}

void legacy_exchange_ri() { throw Panic("not implemented: Legacy ExchangeSelfEnergyRI - use S3-4 implementation"); }

}  // namespace tavrel::selfenergy
