// The frequency-grid functions of module tavrel: the GW integration grids, Gauss-Legendre rules on any
// interval, the rule with its optional Legendre table, the imaginary-axis grids and the Chebyshev grid.
// Grid sizes are refused before anything is built when they reach 2**31 or exceed the machine.
#include <string>

#include "bindings/common/arrays.hpp"
#include "bindings/src/entries.hpp"
#include "common/memory.hpp"
#include "grids/factories.hpp"
#include "grids/frequency_grids.hpp"
#include "logging/logging.hpp"

namespace tavrel::bind {

namespace {

// Every grid here holds two float64 arrays of its size at its peak.
constexpr std::size_t kGridArrays = 2;

// Looks the grid_type name up as a kind and refuses unknown names and a one-point minimax grid. It
// then checks the size and builds the grid, and the dict returns both arrays with n_freq and the
// type string as given.
py::object create_frequency_grid(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"create_frequency_grid", {"n_freq", "grid_type", "omega_max"}, 1};
    return guarded([&] {
        // grid_type and omega_max may be left out. Both are read through value_or below, so
        // leaving one out means its default, not an error.
        auto [n, type_arg, omega_max] = parse<USize, Maybe<Str>, Opt<F64>>(spec, args, kwargs);
        (void)logging::init_logging();
        // The caller's string, not the parsed kind, is what goes back as 'grid_type'.
        const std::string grid_type = type_arg.value_or("gauss_legendre");
        // An empty result means the name is not known, and this is tested before *kind is read.
        const auto kind = grids::frequency_grid_kind(grid_type);
        if (!kind) raise_value_error("Unknown grid type: " + grid_type);
        // One point cannot span a logarithmic range (its spacing would be 1/0).
        if (*kind == grids::FrequencyGridKind::Minimax && n == 1)
            raise_value_error("minimax grid needs at least 2 points, got 1");
        // The size check and the build share one with_prefix call, so a refused size and a failed
        // build carry the same message prefix.
        grids::FrequencyGrid grid = with_prefix("Failed to create frequency grid: ", [&] {
            grids::check_grid_size("n_freq", n, kGridArrays);
            // omega_max falls back to 100.0 and is passed for every kind, not only the modified
            // grids the docstring names.
            return grids::build_frequency_grid(n, *kind, omega_max.value_or(100.0));
        });
        py::dict out;
        out["points"] = to_numpy(std::move(grid.points));
        out["weights"] = to_numpy(std::move(grid.weights));
        out["n_freq"] = py::int_(n);
        out["grid_type"] = py::str(grid_type);
        return py::object(std::move(out));
    });
}

// Returns a (nodes, weights) tuple, not a dict. With only n_points given the rule is on [-1, 1],
// while (4, 0.0, 2.0) asks gauss_legendre_interval for four nodes on [0, 2].
py::object gauss_legendre_quadrature(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"gauss_legendre_quadrature", {"n_points", "a", "b"}, 1};
    return guarded([&] {
        auto [n, a_arg, b_arg] = parse<USize, Maybe<F64>, Maybe<F64>>(spec, args, kwargs);
        (void)logging::init_logging();
        const double a = a_arg.value_or(-1.0), b = b_arg.value_or(1.0);
        // This is an exact comparison against both defaults, and standard only chooses which
        // message prefix wraps the work.
        const bool standard = a == -1.0 && b == 1.0;
        grids::NodesWeights rule =
            with_prefix(standard ? "Failed to generate GL quadrature: " : "Failed to generate standard GL quadrature: ", [&] {
                // n is refused here, before gauss_legendre_interval allocates its two arrays.
                grids::check_grid_size("n_points", n, kGridArrays);
                return grids::gauss_legendre_interval(n, a, b);
            });
        py::array_t<double> nodes = to_numpy(std::move(rule.nodes));
        py::array_t<double> weights = to_numpy(std::move(rule.weights));
        return py::object(py::make_tuple(std::move(nodes), std::move(weights)));
    });
}

// Builds the plain rule. When cache_polynomials is true it first requires room for the rule plus
// the Legendre table, then builds that table. The dict reports the flag as 'cached'. Unlike the
// two entries above, this one never calls init_logging.
py::object create_optimized_gl_grid(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"create_optimized_gl_grid", {"n_points", "cache_polynomials"}, 1};
    return guarded([&] {
        auto [n, cache_arg] = parse<USize, Maybe<Bool>>(spec, args, kwargs);
        const bool cache = cache_arg.value_or(false);
        grids::NodesWeights rule = with_prefix("Failed to create optimized GL grid: ", [&] {
            grids::check_grid_size("n_points", n, kGridArrays);
            // For n = 100 the footprint is 100 + 100 + 101 × 100 = 10,300 doubles, or 82,400
            // bytes, and require() checks it before gauss_legendre_nodes allocates. n + 1 cannot
            // overflow, because check_grid_size has already refused n at 2**31.
            if (cache) {
                // The rule and its [n + 1, n] table of polynomial values.
                memory::Footprint()
                    .add(sizeof(double), {{"n_points", n}})
                    .add(sizeof(double), {{"n_points", n}})
                    .add(sizeof(double), {{"n_points", n + 1}, {"n_points", n}})
                    .require();
            }
            // The nodes and weights are built whether or not cache is set. The table step below
            // reads r.nodes, so it must follow this line.
            grids::NodesWeights r = grids::gauss_legendre_nodes(n);
            if (cache) {
                // The table lives with the grid of this call; only the flag goes back to the caller.
                const Array<double> table = grids::legendre_table(r.nodes);
                (void)table;
            }
            return r;
        });
        py::dict out;
        out["nodes"] = to_numpy(std::move(rule.nodes));
        out["weights"] = to_numpy(std::move(rule.weights));
        out["n_points"] = py::int_(n);
        out["cached"] = py::bool_(cache);
        return py::object(std::move(out));
    });
}

// Picks one transform from transform_type together with its single parameter, then checks the size
// and builds the grid. Because the default type is linear, calling with n_points alone raises,
// since linear needs omega_max.
py::object create_imaginary_axis_grid(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"create_imaginary_axis_grid", {"n_points", "transform_type", "omega_max", "scale"}, 1};
    return guarded([&] {
        auto [n, type_arg, omega_max, scale] = parse<USize, Maybe<Str>, Opt<F64>, Opt<F64>>(spec, args, kwargs);
        const std::string transform_type = type_arg.value_or("linear");
        // Value-initialised so it has a defined state before a branch sets the kind and the
        // parameter.
        grids::AxisTransform transform{};
        if (transform_type == "linear") {
            if (!omega_max) raise_value_error("omega_max required for linear transform");
            transform = {grids::AxisTransform::Kind::Linear, *omega_max};
        } else if (transform_type == "tan") {
            if (!omega_max) raise_value_error("omega_max required for tan transform");
            transform = {grids::AxisTransform::Kind::Tan, *omega_max};
        } else if (transform_type == "double_exp") {
            // double_exp takes its parameter from scale, which is 1.0 when absent, and omega_max
            // is ignored on this branch.
            transform = {grids::AxisTransform::Kind::DoubleExp, scale.value_or(1.0)};
        } else {
            // Names are matched exactly, so 'Linear' or 'tan ' end up here.
            raise_value_error("Invalid transform type: " + transform_type + ". Must be 'linear', 'tan', or 'double_exp'");
        }
        grids::ImaginaryAxisGrid grid = with_prefix("Failed to create imaginary axis grid: ", [&] {
            grids::check_grid_size("n_points", n, kGridArrays);
            return grids::generate_imaginary_axis_grid(n, transform);
        });
        py::dict out;
        out["points"] = to_numpy(std::move(grid.points));
        out["weights"] = to_numpy(std::move(grid.weights));
        out["n_points"] = py::int_(n);
        out["transform_type"] = py::str(transform_type);
        return py::object(std::move(out));
    });
}

// Accepts exactly 'chebyshev' or 'fekete', builds the Chebyshev grid under the size check, and
// echoes the accepted name as 'grid_type'.
py::object create_minimax_grid(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"create_minimax_grid", {"n_points", "grid_type"}, 1};
    return guarded([&] {
        auto [n, type_arg] = parse<USize, Maybe<Str>>(spec, args, kwargs);
        const std::string grid_type = type_arg.value_or("chebyshev");
        if (grid_type != "chebyshev" && grid_type != "fekete")
            raise_value_error("Invalid grid type: " + grid_type + ". Must be 'chebyshev' or 'fekete'");
        // Both names give the same grid; a failure names the one asked for.
        const std::string prefix =
            grid_type == "chebyshev" ? "Failed to create Chebyshev grid: " : "Failed to create Fekete grid: ";
        grids::ChebyshevGrid grid = with_prefix(prefix, [&] {
            grids::check_grid_size("n_points", n, kGridArrays);
            return grids::generate_chebyshev_grid(n);
        });
        py::dict out;
        out["points"] = to_numpy(std::move(grid.points));
        out["weights"] = to_numpy(std::move(grid.weights));
        out["n_points"] = py::int_(n);
        out["grid_type"] = py::str(grid_type);
        return py::object(std::move(out));
    });
}

}  // namespace

// The signature line lists the parameters in the same order as the ArgSpec names in
// create_frequency_grid.
const FunctionDef kCreateFrequencyGridDef{
    "create_frequency_grid",
    "create_frequency_grid(n_freq, grid_type=\"gauss_legendre\", omega_max=None)\n--\n\n"
    "Create a frequency grid for GW calculations\n\n"
    "Args:\n"
    "    n_freq: Number of frequency points\n"
    "    grid_type: Type of grid (\"gauss_legendre\", \"modified_gl\", \"minimax\")\n"
    "    omega_max: Maximum frequency for modified GL grids (optional)\n\n"
    "Returns:\n"
    "    Dictionary with 'points' and 'weights' arrays",
    create_frequency_grid};

const FunctionDef kGaussLegendreQuadratureDef{
    "gauss_legendre_quadrature",
    "gauss_legendre_quadrature(n_points, a=..., b=1.0)\n--\n\n"
    "Generate Gauss-Legendre quadrature nodes and weights\n\n"
    "Args:\n"
    "    n_points: Number of quadrature points\n"
    "    a: Lower bound of interval (default: -1.0)\n"
    "    b: Upper bound of interval (default: 1.0)\n\n"
    "Returns:\n"
    "    Tuple of (nodes, weights) arrays",
    gauss_legendre_quadrature};

// The signature's cache_polynomials=False matches the value_or(false) fallback in
// create_optimized_gl_grid.
const FunctionDef kCreateOptimizedGlGridDef{
    "create_optimized_gl_grid",
    "create_optimized_gl_grid(n_points, cache_polynomials=False)\n--\n\n"
    "Create optimized Gauss-Legendre grid with caching\n\n"
    "Args:\n"
    "    n_points: Number of quadrature points\n"
    "    cache_polynomials: Whether to cache Legendre polynomials for fast evaluation\n\n"
    "Returns:\n"
    "    Dictionary with 'nodes', 'weights', and metadata",
    create_optimized_gl_grid};

// omega_max=None in the signature means the linear and tan transforms raise unless it is passed.
const FunctionDef kCreateImaginaryAxisGridDef{
    "create_imaginary_axis_grid",
    "create_imaginary_axis_grid(n_points, transform_type=\"linear\", omega_max=None, scale=None)\n--\n\n"
    "Create a Gauss-Legendre grid mapped onto the imaginary frequency axis\n\n"
    "Args:\n"
    "    n_points: Number of grid points\n"
    "    transform_type: Type of transform ('linear', 'tan', or 'double_exp')\n"
    "    omega_max: Maximum frequency (required for 'linear' and 'tan')\n"
    "    scale: Scale of the 'double_exp' transform (default: 1.0)\n\n"
    "Returns:\n"
    "    Dictionary with 'points', 'weights', and metadata",
    create_imaginary_axis_grid};

const FunctionDef kCreateMinimaxGridDef{
    "create_minimax_grid",
    "create_minimax_grid(n_points, grid_type=\"chebyshev\")\n--\n\n"
    "Create minimax grid for rational approximation\n\n"
    "Args:\n"
    "    n_points: Number of points\n"
    "    grid_type: Type of minimax grid ('chebyshev' or 'fekete')\n\n"
    "Returns:\n"
    "    Dictionary with 'points', 'weights' (barycentric), and metadata",
    create_minimax_grid};

}  // namespace tavrel::bind
