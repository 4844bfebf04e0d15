// Gauss-Legendre quadrature on [-1, 1] in O(n) memory.
//
// The nodes are the roots of the Legendre polynomial P_n and the weights 2 / ((1 - x^2) P_n'(x)^2). Each
// root is found on its own by Newton's method on the three-term recurrence
//   k P_k(x) = (2k - 1) x P_{k-1}(x) - (k - 1) P_{k-2}(x),   P_n'(x) = n (P_{n-1}(x) - x P_n(x)) / (1 - x^2),
// started from its asymptotic position, so the rule needs O(n) memory and O(n^2) time. Only the nodes in
// [0, 1) are computed; the others follow by symmetry.
#pragma once

#include <cstddef>
#include <vector>

namespace tavrel::grids {

struct GaussLegendreRule {
    std::vector<double> nodes;    // ascending in (-1, 1); nodes[n - 1 - k] == -nodes[k]
    std::vector<double> weights;  // positive; weights[n - 1 - k] == weights[k]
};

// The n-point rule (n = 0 gives an empty rule). Nodes and weights agree with the exact values to about
// one unit in the last place. Large rules run their nodes as tasks on the pool; every node is computed
// the same way whatever the thread count, so the rule does not depend on it.
GaussLegendreRule gauss_legendre(std::size_t n);

// Tricomi's asymptotic position of node k (0 <= k < n, ascending) of the n-point rule,
//   x ~ -(1 - 1/(8 n^2) + 1/(8 n^3)) cos(pi (4k + 3) / (4n + 2)),
// far closer to the node than the distance to its neighbours: the order of the nodes against any
// threshold is right except for at most the one node nearest to it. Cheap (no recurrence): used to start
// Newton's method and to count nodes before a rule is built.
double gauss_legendre_node_estimate(std::size_t n, std::size_t k);

}  // namespace tavrel::grids
