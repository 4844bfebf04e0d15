#include "selfenergy/ac_footprint.hpp"

#include <algorithm>

#include "common/array.hpp"
#include "common/pool.hpp"
#include "grids/gauss_legendre.hpp"
#include "selfenergy/ac_kernels.hpp"

namespace tavrel::selfenergy {

std::size_t distinct_orbitals(const std::vector<std::size_t>& orbs) {
    std::vector<std::size_t> sorted(orbs);
    std::sort(sorted.begin(), sorted.end());
    return static_cast<std::size_t>(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
}

std::size_t evaluation_points_bound(const ACGridConfig& config) {
    const std::size_t nw = config.nw;
    if (nw == 0) return 0;
    // The comparison make_setup applies to the grid frequencies, at the estimated nodes.
    auto below = [&](std::size_t k) {
        const double x = grids::gauss_legendre_node_estimate(nw, k);
        return ((x + 1.0) * config.x0) / (1.0 - x) < config.iw_cutoff;
    };
    const bool first = below(0);
    std::size_t count = first ? nw : 0;
    if (below(nw - 1) != first) {
        std::size_t same = 0, other = nw - 1;  // below(same) == first, below(other) != first
        while (other - same > 1) {
            const std::size_t mid = same + (other - same) / 2;
            (below(mid) == first ? same : other) = mid;
        }
        count = first ? other : nw - other;
    }
    return std::min(nw, count + 1);
}

void add_ac_footprint(memory::Footprint& f, const AcSizes& s, const ACGridConfig& config, const AcArguments& names) {
    using memory::Footprint;
    constexpr std::uint64_t d = sizeof(double), z = sizeof(cplx);
    const std::uint64_t nw = config.nw, nws = 1 + evaluation_points_bound(config);
    const Footprint::Extent grid{names.grid, nw}, evaluation{names.grid, nws}, orbitals{names.orbitals, s.norbs},
        nmo{names.tensor, s.nmo}, naux{names.tensor, s.naux};

    // Setup and result: the grid, the evaluation frequencies of both kinds with the shifted energies,
    // the orbital list, sigma and omega.
    f.add(2 * d, {grid}).add(d + 2 * z, {evaluation}).add(d, {nmo}).add(2 * z, {nmo, evaluation});
    f.add(d, {orbitals}).add(2 * z, {orbitals, evaluation});
    if (nw == 0) return;

    // The tensor's blocks: a row-major copy of a strided tensor, the occupied-virtual rows and the
    // screened contraction (index lists and the symmetric columns of every orbital pair it forms).
    if (s.tensor_copied) f.add(d, {naux, nmo, nmo});
    const std::uint64_t nrows = memory::bytes_of(s.nocc, s.nmo - s.nocc);
    f.add(d, {naux, {names.tensor, nrows}});
    const std::uint64_t pairs = s.distinct == s.nmo ? memory::bytes_of(s.nmo, s.nmo + 1) / 2
                                                    : memory::bytes_of(s.distinct, s.nmo);
    const Footprint::Extent columns{names.tensor, pairs};
    f.add(d, {nmo}).add(d, {orbitals}).add(5 * d, {columns}).add(d, {naux, columns});
    if (s.keeps_w) f.add(d, {grid, orbitals, nmo});

    // The grid points' contributions held at once (detail::held_points): those that fit in
    // kHeldContributionBytes, at least one per task, at most nw. Counted as min(nw, max(tasks,
    // floor(budget / point) + 1)) points of the bound's size: never fewer bytes than held_points gives
    // with the true count of evaluation frequencies.
    const std::uint64_t ntasks = pool::concurrent_tasks(config.nw);
    const std::uint64_t point = memory::bytes_of(memory::bytes_of(s.norbs, nws), z);
    const std::uint64_t by_budget = point == 0 ? nw : detail::kHeldContributionBytes / point + 1;
    const std::uint64_t held = std::min(nw, std::max(ntasks, by_budget));
    f.add(z, {{names.grid, held}, orbitals, evaluation});

    // Each concurrent task: the dielectric matrix, its factor and a spare [naux, naux], the weighted
    // response rows, the screened rows of the requested orbitals, the contraction's column blocks and
    // the propagator weights.
    const Footprint::Extent tasks{names.tensor, ntasks};
    const std::uint64_t response_rows = std::min<std::uint64_t>(nrows, std::max<std::uint64_t>(detail::kMinResponseRows, s.nmo));
    f.add(3 * d, {tasks, naux, naux})
        .add(d, {tasks, {names.tensor, nrows}})
        .add(d, {tasks, {names.tensor, response_rows}, naux})
        .add(d, {tasks, {names.tensor, s.distinct}, nmo})
        .add(3 * detail::kContractionColumns * d, {tasks, naux})
        .add(4 * d, {tasks, nmo, evaluation});
}

}  // namespace tavrel::selfenergy
