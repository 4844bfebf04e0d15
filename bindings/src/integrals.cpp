// The integral entries on the built-in test molecules and their mock basis sets: the fixed dimension
// table, the two-centre metric builder and the three-centre integrals through libcint.
#include "bindings/common/arrays.hpp"
#include "bindings/src/entries.hpp"
#include "integrals/molecules.hpp"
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

}  // namespace tavrel::bind
