// Ionisation potential, electron affinity and fundamental gap (eV) from quasiparticle energies.
#pragma once

#include <cstdint>

#include "common/array.hpp"

namespace tavrel::qp {

inline constexpr double kSpectroscopicHartreeToEv = 27.211386245988;

struct SpectroscopicProperties {
    double ip;
    double ea;
    double gap;
    std::uint64_t homo_index;
    std::uint64_t lumo_index;
};

// HOMO = n_occ - 1, LUMO = n_occ by position (no sorting, no finiteness test). Throws CoreError
// InvalidInput unless 1 <= n_occ < n_mo.
SpectroscopicProperties compute_spectroscopic_properties(const ViewD& qp_energies, std::uint64_t n_occ);

}  // namespace tavrel::qp
