// The triangular table of Thiele-type reciprocal differences, swept in place. Both continued-fraction
// forms of the library (the self-energy's a0 / (1 + a1 (z - z0) / (1 + ...)) and the continuation model's
// a0 + (z - z0) / (a1 + (z - z1) / (...))) build their coefficients this way and differ only in the rule
// that makes one table entry.
#pragma once

#include <cstddef>
#include <vector>

#include "common/array.hpp"

namespace tavrel::thiele {

// On entry g[j] holds the value at z[j] (column 0 of the table); on return g[k] is the diagonal entry k,
// the k-th continued-fraction coefficient. Column i (i >= 1) is built from column i - 1: for every row
// j >= i, g[j] <- rule(pivot, g[j], z[j] - z[i-1]) with pivot = g[i-1], the diagonal entry of column
// i - 1 (already final). z needs at least g.size() entries.
template <class Rule>
void sweep(std::vector<cplx>& g, const cplx* z, Rule&& rule) {
    const std::size_t n = g.size();
    for (std::size_t i = 1; i < n; ++i) {
        const cplx pivot = g[i - 1];
        for (std::size_t j = i; j < n; ++j) g[j] = rule(pivot, g[j], z[j] - z[i - 1]);
    }
}

}  // namespace tavrel::thiele
