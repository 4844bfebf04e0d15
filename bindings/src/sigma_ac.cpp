// tavrel_core.compute_sigma_c_ac: the imaginary-axis correlation self-energy.
#include <numeric>
#include <string>

#include "bindings/common/arrays.hpp"
#include "bindings/src/entries.hpp"
#include "selfenergy/correlation_ac.hpp"

namespace tavrel::bind {

namespace {

py::object compute_sigma_c_ac(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"compute_sigma_c_ac", {"mo_energy", "lpq", "nocc", "orbs", "nw", "x0", "iw_cutoff"}, 3};
    return guarded([&] {
        auto [mo_energy, lpq, nocc, orbs_arg, nw_arg, x0_arg, cutoff_arg] =
            parse<ArrayF64<1>, ArrayF64<3>, U64, Opt<Seq<U64>>, Maybe<U64>, Maybe<F64>, Maybe<F64>>(spec, args, kwargs);
        // The number of orbitals comes from mo_energy alone; lpq is passed on with its own shape,
        // and any check that the two agree is left to selfenergy::get_sigma_diag.
        const std::size_t n_mo = mo_energy.shape(0);
        // nocc must leave at least one occupied and one virtual orbital: with n_mo = 10, nocc
        // values 1 to 9 pass, while 0 and 10 raise ValueError.
        if (nocc == 0 || nocc >= n_mo)
            raise_value_error("Invalid nocc=" + std::to_string(nocc) + ": must be in range [1, " + std::to_string(n_mo) +
                              ")");
        const std::size_t nw = nw_arg.value_or(100);
        // The grid size is checked before any memory is sized or any work is started.
        if (const auto err = selfenergy::grid_size_error("nw", nw)) raise_value_error(*err);
        std::vector<std::size_t> orbs;
        // A given orbs list is used as given, in its own order and with any repeats, and is echoed
        // back unchanged under "orbs".
        if (orbs_arg) {
            orbs.assign(orbs_arg->begin(), orbs_arg->end());
        } else {
            // Without orbs, every orbital 0 … n_mo-1 is computed, so the index list is first
            // checked against the memory ceiling; n_mo = 10 gives the list 0 … 9.
            memory::Footprint().add(sizeof(std::size_t), {{"mo_energy", n_mo}}).require();  // every orbital
            orbs.resize(n_mo);
            std::iota(orbs.begin(), orbs.end(), std::size_t{0});
        }
        selfenergy::ACGridConfig config;
        config.nw = nw;
        config.iw_cutoff = cutoff_arg.value_or(5.0);
        config.x0 = x0_arg.value_or(0.5);

        // Errors from the self-energy code reach Python prefixed "AC self-energy error: ".
        selfenergy::ImagAxisSigma res = with_prefix("AC self-energy error: ", [&] {
            return selfenergy::get_sigma_diag(mo_energy, lpq, orbs, static_cast<std::size_t>(nocc), config);
        });
        // The quadrature grid is built here from the same nw and x0 that went into config, and is
        // returned next to the result as 'freqs' and 'wts'.
        selfenergy::LegendreGrid grid = selfenergy::compute_scaled_legendre_grid(config.nw, config.x0);

        py::dict d;
        // Each vector is moved into its NumPy array, so res and grid are left empty after this
        // point.
        d["sigma_c"] = to_numpy(std::move(res.sigma));
        d["omega"] = to_numpy(std::move(res.omega));
        d["freqs"] = to_numpy(std::move(grid.freqs));
        d["wts"] = to_numpy(std::move(grid.wts));
        py::list orbs_list;
        for (std::size_t p : orbs) orbs_list.append(py::int_(p));
        d["orbs"] = orbs_list;
        d["nocc"] = py::int_(nocc);
        return py::object(std::move(d));
    });
}

}  // namespace

const FunctionDef kComputeSigmaCAcDef{
    "compute_sigma_c_ac",
    "compute_sigma_c_ac(mo_energy, lpq, nocc, orbs=None, nw=100, x0=0.5, iw_cutoff=5.0)\n--\n\n"
    "Compute self-energy on imaginary axis using AC method (PySCF-validated)\n\n"
    "Args:\n"
    "    mo_energy: orbital energies (Ha), float64 array [n_mo]\n"
    "    lpq: density-fitting tensor (pq|P), float64 array [n_aux, n_mo, n_mo], auxiliary index first\n"
    "    nocc: number of occupied orbitals, 1 <= nocc < n_mo\n"
    "    orbs: orbitals to compute (default None: all orbitals 0 ... n_mo-1)\n"
    "    nw: number of Gauss-Legendre frequency points (default 100)\n"
    "    x0: scale of the frequency grid (default 0.5)\n"
    "    iw_cutoff: largest imaginary frequency kept as an evaluation point, in Ha (default 5.0)\n\n"
    "Returns:\n"
    "    dict with 'sigma_c' and 'omega' (complex [n_orbs, nw_sigma]: the self-energy and its evaluation\n"
    "    frequencies, column 0 at frequency 0), 'freqs' and 'wts' (float [nw]: the quadrature grid),\n"
    "    'orbs' (the orbital list used) and 'nocc'.\n\n"
    "Note:\n"
    "    Pass nocc from the electron count: the signs of orbital energies do not tell it for\n"
    "    density-functional references.",
    compute_sigma_c_ac};

}  // namespace tavrel::bind
