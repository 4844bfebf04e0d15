// The integral entries on the built-in test molecules and their mock basis sets: the fixed dimension
// table, the two-centre metric builder and the three-centre integrals through libcint.
#include "bindings/common/arrays.hpp"
#include "bindings/src/entries.hpp"
#include "integrals/molecules.hpp"
#include "integrals/two_center.hpp"
#include "logging/logging.hpp"

namespace tavrel::bind {

namespace {

py::object get_integral_dimensions(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"get_integral_dimensions", {"molecule_name"}, 1};
    return guarded([&] {
        auto [name] = parse<Str>(spec, args, kwargs);
        const auto dims = integrals::integral_dimensions(name);
        if (!dims) raise_value_error("Unknown molecule: " + name);
        py::dict out;
        out["nbasis"] = py::int_(dims->nbasis);
        out["naux"] = py::int_(dims->naux);
        return py::object(std::move(out));
    });
}

// The metric of the molecule's mock auxiliary set (any other name gets the 10-function orbital set);
// `_naux` is taken for the signature's sake and not used.
py::object compute_2center_integrals(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"compute_2center_integrals", {"molecule_name", "_naux"}, 2};
    return guarded([&] {
        auto [name, naux] = parse<Str, U64>(spec, args, kwargs);
        (void)naux;
        (void)logging::init_logging();
        const integrals::BasisSet basis = integrals::select_mock_basis(name, true);
        auto metric = with_prefix("Failed to compute 2-center integrals: ",
                                  [&] { return integrals::compute_2center_integrals(basis); });
        return py::object(to_numpy(std::move(metric)));
    });
}

}  // namespace

const FunctionDef kGetIntegralDimensionsDef{
    "get_integral_dimensions",
    "get_integral_dimensions(molecule_name)\n--\n\n"
    "Get integral tensor dimensions for a specific molecule\n\n"
    "Args:\n"
    "    molecule_name: Name of the molecule\n\n"
    "Returns:\n"
    "    Dictionary with 'nbasis' and 'naux' keys\n\n"
    "Note: the dimensions are those of spherical-harmonic basis functions, as libcint evaluates them.",
    get_integral_dimensions};

const FunctionDef kCompute2centerIntegralsDef{
    "compute_2center_integrals",
    "compute_2center_integrals(molecule_name, _naux)\n--\n\n"
    "Compute 2-center integrals (P|Q) for auxiliary basis\n\n"
    "Args:\n"
    "    molecule_name: Name of the molecule (\"H2O\", \"NH3\", \"CO\", \"C6H6\")\n"
    "    naux: Number of auxiliary basis functions\n\n"
    "Returns:\n"
    "    2D numpy array of shape (naux, naux)",
    compute_2center_integrals};

}  // namespace tavrel::bind
