// The integral entries on the built-in test molecules and their mock basis sets: the fixed dimension
// table, the two-centre metric builder and the three-centre integrals through libcint.
#include "bindings/common/arrays.hpp"
#include "bindings/src/entries.hpp"
#include "integrals/molecules.hpp"
#include "integrals/three_center.hpp"
#include "integrals/two_center.hpp"
#include "logging/logging.hpp"

namespace tavrel::bind {

namespace {

// libcint as the installed PySCF package ships it (pyscf/lib/deps/lib). Only the package's location is
// looked up; PySCF itself is not imported.
std::string libcint_path() {
    // find_spec reports where the package would load from without running its code; a None result
    // means pyscf is not installed, and that becomes an ImportError naming the dependency.
    py::object spec = py::module_::import("importlib.util").attr("find_spec")("pyscf");
    if (spec.is_none())
        throw py::import_error(
            "compute_3center_integrals needs libcint, which comes with PySCF, and the pyscf package is not installed");
    // A spec without a folder list, or with an empty one, leaves no root directory to search
    // under.
    py::object locations = spec.attr("submodule_search_locations");
    if (locations.is_none() || py::len(locations) == 0)
        throw py::import_error("compute_3center_integrals needs libcint from the pyscf package, which has no folder");
    // Only the first search location is used as the root.
    const std::string root = py::str(locations[py::int_(0)]).cast<std::string>();
    // The candidates are tried in this order and the first existing file wins. For example, if
    // only root + "/lib/libcint.so" exists, it is returned after the two deps paths miss.
    for (const char* sub : {"/lib/deps/lib/libcint.so", "/lib/deps/lib64/libcint.so", "/lib/libcint.so"}) {
        const std::string path = root + sub;
        if (py::module_::import("os.path").attr("isfile")(path).cast<bool>()) return path;
    }
    return root + "/lib/deps/lib/libcint.so";  // missing: loading it names the path
}

// The dimensions come from a fixed per-molecule table. An unknown name raises ValueError rather
// than returning zeros.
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

py::object compute_3center_integrals(const py::args& args, const py::kwargs& kwargs) {
    // `_nbasis` and `_naux` are parsed so that the call signature matches, then discarded. The
    // result's shape comes from the molecule's own basis.
    static const ArgSpec spec{"compute_3center_integrals", {"molecule_name", "_nbasis", "_naux"}, 3};
    return guarded([&] {
        auto [name, nbasis, naux] = parse<Str, U64, U64>(spec, args, kwargs);
        (void)nbasis;
        (void)naux;
        (void)logging::init_logging();
        // The molecule name is checked before libcint is looked for, so an unknown name gives
        // ValueError even when PySCF is absent.
        if (!integrals::build_test_molecule(name)) raise_value_error("Unknown molecule: " + name);
        const std::string path = libcint_path();
        auto j3c = with_prefix("Failed to compute 3-center integrals: ", [&] {
            try {
                return integrals::compute_3center_integrals(name, integrals::load_libcint(path));
            } catch (const integrals::IntegralFailure& e) {
                throw CoreError::numerical(e.error().text());
            }
        });
        return py::object(to_numpy(std::move(j3c)));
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
        // No libcint path is looked up for the metric, unlike the three-centre entry above.
        auto metric = with_prefix("Failed to compute 2-center integrals: ",
                                  [&] { return integrals::compute_2center_integrals(basis); });
        return py::object(to_numpy(std::move(metric)));
    });
}

}  // namespace

// The docstring's first line, "name(args)\n--\n\n", is the form CPython reads as the function's
// __text_signature__, so this line sets the signature that introspection shows.
const FunctionDef kCompute3centerIntegralsDef{
    "compute_3center_integrals",
    "compute_3center_integrals(molecule_name, _nbasis, _naux)\n--\n\n"
    "Compute 3-center integrals (μν|P) for a molecule\n\n"
    "Args:\n"
    "    molecule_name: Name of the molecule (H2O, NH3, CO, C6H6)\n"
    "    nbasis: Number of AO basis functions\n"
    "    naux: Number of auxiliary basis functions\n\n"
    "Returns:\n"
    "    3D numpy array of shape (nbasis, nbasis, naux)",
    compute_3center_integrals};

// The Python-visible name, docstring and callable are bound here. The registrar lists the entry
// under that name.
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

// The signature line names `_naux`, so a keyword caller must spell it with the underscore.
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
