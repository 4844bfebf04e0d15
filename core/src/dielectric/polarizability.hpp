// Independent-particle (RPA) polarizability P0(iw) in the auxiliary basis on imaginary frequencies.
#pragma once

#include "common/array.hpp"

namespace tavrel::dielectric {

// P0[k, P, Q] = 4 sum_ia (ia|P)(ia|Q) e_ia / (e_ia^2 + w_k^2), e_ia = e_i - e_a, from
//   ia_p      [n_occ, n_virt, n_aux] (positions in the occupied / virtual lists, not orbital numbers),
//   mo_energy [n_mo], mo_occ [n_mo]  (occupied: occ > 0.5, virtual: occ < 0.5),
//   freqs     [nfreq].
// Result [nfreq, n_aux, n_aux], every slice exactly symmetric. Frequencies run as pool tasks; each
// slice is one weighted DSYRK over the transition index, so it does not depend on the thread count.
// Throws CoreError InvalidInput (occupation mismatch, short mo_energy) or NumericalError (non-finite).
ArrayD compute_polarizability_p0(const ViewD& ia_p, const ViewD& mo_energy, const ViewD& mo_occ, const ViewD& freqs);

// The legacy RI polarizability: never implemented; always an internal invariant failure.
[[noreturn]] void legacy_polarizability_ri();

}  // namespace tavrel::dielectric
