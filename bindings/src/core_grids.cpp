// The frequency functions of tavrel_core: a Gauss-Legendre rule on [-1, 1] and its maps onto the
// imaginary axis, rational (PySCF's convention) and linear.
#include <cmath>

#include "bindings/common/arrays.hpp"
#include "bindings/src/entries.hpp"
#include "common/numfmt.hpp"
#include "grids/frequency_grids.hpp"

namespace tavrel::bind {

namespace {

// Builds a new array as long as `in` and fills slot i with f(i); f receives the index rather than
// the value so a caller can read several parallel arrays at that position, and an empty input
// gives an empty array.
template <class F>
py::object map_elements(const ViewD& in, F&& f) {
    const std::size_t n = in.shape(0);
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = f(i);
    return to_numpy(std::move(out));
}

// Returns the Gauss-Legendre rule on [-1, 1] as a dict of nodes and weights, after checking the
// rule's weights before anything reaches Python.
py::object gauss_legendre_grid(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"gauss_legendre_grid", {"nfreq"}, 1};
    return guarded([&] {
        auto [nfreq] = parse<USize>(spec, args, kwargs);
        // Any CoreError thrown inside this block carries the "GL grid error: " prefix in its
        // message.
        auto rule = with_prefix("GL grid error: ", [&] {
            // Zero points is rejected here with its own message, before the general size check
            // runs.
            if (nfreq == 0) throw CoreError::invalid_input("nfreq must be > 0");
            grids::check_grid_size("nfreq", nfreq, 2);
            grids::NodesWeights r = grids::gauss_legendre_nodes(nfreq);
            // A Gauss-Legendre rule integrates the constant 1 exactly over [-1, 1], so its weights
            // must add up to the interval length 2; for nfreq = 1 the single weight is 2 at node
            // 0. A drift beyond 1e-12 is reported as a numerical error rather than returned.
            double sum = 0.0;
            for (double w : r.weights) sum += w;
            if (std::abs(sum - 2.0) > 1e-12)
                throw CoreError::numerical("GL weight normalization error: sum = " + numfmt::display(sum) +
                                           ", expected 2.0");
            return r;
        });
        // Both arrays are moved out of the rule into NumPy, so the rule is not used after this
        // point.
        py::dict out;
        out["nodes"] = to_numpy(std::move(rule.nodes));
        out["weights"] = to_numpy(std::move(rule.weights));
        return py::object(std::move(out));
    });
}

// Maps each node to grids::pyscf_frequency(node, x0), which the docstring gives as x0 (1 + x) / (1
// - x). Only one array is read, so no length check is needed.
py::object transform_to_imaginary_axis_pyscf(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"transform_to_imaginary_axis_pyscf", {"nodes", "x0"}, 2};
    return guarded([&] {
        // x0 is parsed as a plain F64 rather than Opt, so the caller must pass it even though the
        // docstring mentions a PySCF default.
        auto [nodes, x0] = parse<ContiguousArrayF64<1>, F64>(spec, args, kwargs);
        return map_elements(nodes, [&](std::size_t i) { return grids::pyscf_frequency(nodes(i), x0); });
    });
}

// Rescales each weight with grids::pyscf_weight, which also needs the node of the same index.
py::object transform_weights_pyscf(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"transform_weights_pyscf", {"weights", "nodes", "x0"}, 3};
    return guarded([&] {
        auto [weights, nodes, x0] = parse<ContiguousArrayF64<1>, ContiguousArrayF64<1>, F64>(spec, args, kwargs);
        // Each weight belongs to the node of the same index: arrays of different lengths are not a rule.
        if (weights.shape(0) != nodes.shape(0))
            raise_value_error("weights and nodes must have the same length, got " + std::to_string(weights.shape(0)) +
                              " and " + std::to_string(nodes.shape(0)));
        // The lambda reads nodes(i) for every index of weights, which is why the length check
        // above must come first.
        return map_elements(weights, [&](std::size_t i) { return grids::pyscf_weight(weights(i), nodes(i), x0); });
    });
}

// Linear counterpart of the PySCF map: each node goes through grids::linear_frequency with
// omega_max.
py::object transform_to_imaginary_axis(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"transform_to_imaginary_axis", {"nodes", "omega_max"}, 2};
    return guarded([&] {
        auto [nodes, omega_max] = parse<ContiguousArrayF64<1>, F64>(spec, args, kwargs);
        return map_elements(nodes, [&](std::size_t i) { return grids::linear_frequency(nodes(i), omega_max); });
    });
}

// Takes no nodes, so each output depends only on its own weight and omega_max.
py::object transform_weights(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"transform_weights", {"weights", "omega_max"}, 2};
    return guarded([&] {
        auto [weights, omega_max] = parse<ContiguousArrayF64<1>, F64>(spec, args, kwargs);
        return map_elements(weights, [&](std::size_t i) { return grids::linear_weight(weights(i), omega_max); });
    });
}

}  // namespace

// Each FunctionDef pairs the Python name, a docstring and the entry point; the
// "name(args)\n--\n\n" head follows CPython's text-signature form, so Python introspection can
// show the argument list.
const FunctionDef kCoreGaussLegendreGridDef{
    "gauss_legendre_grid",
    "gauss_legendre_grid(nfreq)\n--\n\n"
    "Python binding for Gauss-Legendre grid generation\n\n"
    "# Arguments\n"
    "* `nfreq` - Number of frequency points\n\n"
    "# Returns\n"
    "Dictionary with 'nodes' and 'weights' of the rule on [-1, 1]",
    gauss_legendre_grid};

// Deprecation appears only in the docstring; the function itself raises no warning.
const FunctionDef kCoreTransformToImaginaryAxisDef{
    "transform_to_imaginary_axis",
    "transform_to_imaginary_axis(nodes, omega_max)\n--\n\n"
    "Python binding for imaginary axis transformation (linear - DEPRECATED)\n\n"
    "**DEPRECATED**: Use `transform_to_imaginary_axis_pyscf()` for GW calculations!\n\n"
    "# Arguments\n"
    "* `nodes` - Gauss-Legendre nodes on [-1, 1]\n"
    "* `omega_max` - Maximum frequency\n\n"
    "# Returns\n"
    "Frequencies on [0, omega_max]",
    transform_to_imaginary_axis};

const FunctionDef kCoreTransformWeightsDef{
    "transform_weights",
    "transform_weights(weights, omega_max)\n--\n\n"
    "Python binding for weight transformation (linear - DEPRECATED)\n\n"
    "**DEPRECATED**: Use `transform_weights_pyscf()` for GW calculations!\n\n"
    "# Arguments\n"
    "* `weights` - Gauss-Legendre weights\n"
    "* `omega_max` - Maximum frequency\n\n"
    "# Returns\n"
    "Weights on [0, omega_max]",
    transform_weights};

const FunctionDef kCoreTransformToImaginaryAxisPyscfDef{
    "transform_to_imaginary_axis_pyscf",
    "transform_to_imaginary_axis_pyscf(nodes, x0)\n--\n\n"
    "Python binding for imaginary axis transformation (PySCF convention)\n\n"
    "# Arguments\n"
    "* `nodes` - Gauss-Legendre nodes on [-1, 1]\n"
    "* `x0` - Scaling parameter (default: 0.5 in PySCF)\n\n"
    "# Returns\n"
    "Frequencies x0 (1 + x) / (1 - x) on [0, inf)",
    transform_to_imaginary_axis_pyscf};

const FunctionDef kCoreTransformWeightsPyscfDef{
    "transform_weights_pyscf",
    "transform_weights_pyscf(weights, nodes, x0)\n--\n\n"
    "Python binding for weight transformation (PySCF convention)\n\n"
    "# Arguments\n"
    "* `weights` - Gauss-Legendre weights\n"
    "* `nodes` - Gauss-Legendre nodes on [-1, 1]\n"
    "* `x0` - Scaling parameter (default: 0.5 in PySCF)\n\n"
    "# Returns\n"
    "Weights 2 x0 w / (1 - x)^2 of the transformed grid",
    transform_weights_pyscf};

}  // namespace tavrel::bind
