/*
 * Reads the HOMO and LUMO energies by position and converts them to eV. Example: n_occ 5 reads
 * entries 4 and 5, and E_HOMO = -0.4 Ha gives IP = 10.88 eV.
 */
#include "qp/spectroscopic.hpp"

#include <string>

namespace tavrel::qp {

SpectroscopicProperties compute_spectroscopic_properties(const ViewD& qp_energies, std::uint64_t n_occ) {
    const std::uint64_t n_mo = qp_energies.shape(0);
    // n_occ 0 would make n_occ - 1 wrap to the largest index, and n_occ = n_mo would read past the
    // end; both are rejected.
    if (n_occ < 1 || n_occ >= n_mo)
        throw CoreError::invalid_input("Invalid n_occ=" + std::to_string(n_occ) + " for n_mo=" + std::to_string(n_mo));
    const double e_homo = qp_energies(n_occ - 1), e_lumo = qp_energies(n_occ);
    SpectroscopicProperties p;
    p.ip = e_homo * -kSpectroscopicHartreeToEv;
    p.ea = e_lumo * -kSpectroscopicHartreeToEv;
    p.gap = (e_lumo - e_homo) * kSpectroscopicHartreeToEv;
    p.homo_index = n_occ - 1;
    p.lumo_index = n_occ;
    return p;
}

}  // namespace tavrel::qp
