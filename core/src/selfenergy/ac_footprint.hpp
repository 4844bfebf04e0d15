// The memory of one imaginary-axis self-energy evaluation (get_sigma_diag), estimated from the sizes
// alone, before the grid or anything else is built: sizes the machine cannot hold are refused at once.
#pragma once

#include <cstddef>
#include <vector>

#include "common/memory.hpp"
#include "selfenergy/correlation_ac.hpp"

namespace tavrel::selfenergy {

// The sizes of one evaluation: the tensor [naux, nmo, nmo] with nocc occupied orbitals and `norbs`
// requested orbitals, of which `distinct` differ.
struct AcSizes {
    std::size_t naux = 0, nmo = 0, nocc = 0, norbs = 0, distinct = 0;
    bool tensor_copied = false;  // a strided tensor is read through a row-major copy
    bool keeps_w = false;        // the frequency cache's W factors [nw, norbs, nmo] are kept
};

// The arguments that set the sizes, named in the refusal.
struct AcArguments {
    const char* grid;      // nw
    const char* tensor;    // naux, nmo, nocc
    const char* orbitals;  // norbs
};

// Distinct entries of `orbs`.
std::size_t distinct_orbitals(const std::vector<std::size_t>& orbs);

// Grid frequencies below config.iw_cutoff, counted at the nodes' asymptotic positions: the frequency
// map is monotonic, so they are a run at one end of the grid, found by bisection. An estimate can
// misplace only the node nearest to the cutoff, to either side, so one more is counted: the bound is
// the count or up to two more (at most nw).
std::size_t evaluation_points_bound(const ACGridConfig& config);

// Adds what one evaluation holds at its peak: the grid, the evaluation frequencies and the result,
// the contributions of the grid points of one round (one [norbs, nw_sigma] block each, held until they
// are summed in grid order: detail::held_points of them), the blocks taken from the tensor, and the
// matrices of each concurrent task.
void add_ac_footprint(memory::Footprint& f, const AcSizes& s, const ACGridConfig& config, const AcArguments& names);

}  // namespace tavrel::selfenergy
