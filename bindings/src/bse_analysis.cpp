// tavrel.bse: exciton analysis, natural transition orbitals, oscillator strengths and absorption spectra.
#include <algorithm>
#include <string>
#include <utility>

#include "bindings/common/arrays.hpp"
#include "bindings/src/entries.hpp"
#include "bse/exciton.hpp"
#include "bse/optical.hpp"

namespace tavrel::bind {

namespace {

// A tuple of exactly two numbers.
struct FloatPair {
    using type = std::pair<double, double>;
    // Only a real tuple is accepted, so a list gets the type error. Each element goes through
    // F64's conversion, so an element that fails there raises F64's own error.
    static type convert(py::handle h) {
        if (!PyTuple_Check(h.ptr())) throw ConversionTypeError{"'" + type_name(h) + "' object cannot be converted to 'tuple'"};
        const Py_ssize_t n = PyTuple_GET_SIZE(h.ptr());
        // The length is checked before indexing because PyTuple_GET_ITEM does no bounds check;
        // (1.0,) reports "expected tuple of length 2, but got tuple of length 1".
        if (n != 2)
            throw py::value_error("expected tuple of length 2, but got tuple of length " + std::to_string(n));
        return {F64::convert(PyTuple_GET_ITEM(h.ptr(), 0)), F64::convert(PyTuple_GET_ITEM(h.ptr(), 1))};
    }
};

// Moves the vector into a one-dimensional NumPy array, so the values are not copied again here.
py::array_t<double> vec(std::vector<double>&& v) { return to_numpy(std::move(v)); }

// Two-dimensional results are assembled from their rows: no rows gives shape (0, 0).
py::array_t<double> rows(ArrayD&& a) {
    // A two-dimensional result with no rows but some width, such as (0, 5), becomes (0, 0), so
    // every empty matrix has the same shape whatever its column count; arrays of other rank pass
    // through unchanged.
    if (a.ndim() == 2 && a.shape(0) == 0) a.reshape({0, 0});
    return to_numpy(std::move(a));
}

// The tuple holds plain Python int, int and float in the order (i, a, weight); both analyze
// entries and find_dominant_transition return it in this form.
py::tuple dominant_tuple(const bse::DominantTransition& d) {
    return py::make_tuple(py::int_(d.i), py::int_(d.a), py::float_(d.weight));
}

// Shared by the three entries whose failing step is the decomposition, so their error messages
// start alike.
const std::string kNtoPrefix = "Failed to compute NTO decomposition: ";

// Refuses, before anything is built, a row-major copy of the [m, n] matrix argument `x` together with
// what `more(f, m, n)` adds for the work on it.
template <class More>
void require_copy_and(const ViewD& x, const char* argument, More&& more) {
    memory::Footprint f;
    // The copy is m times n doubles, with both dimensions named after the argument so a refusal
    // can point at it; a 100x200 input counts 20000 doubles.
    f.add(sizeof(double), {{argument, x.shape(0)}, {argument, x.shape(1)}});
    // The callback adds the buffers of the particular operation on top of the copy, using the
    // dimensions read from the view.
    more(f, x.shape(0), x.shape(1));
    // The check runs once, after every term has been added, so it covers the total rather than
    // each piece.
    f.require();
}

// Refuses, before anything is built, the decomposition of the matrix argument `x` (read in place; the
// decomposition makes its own copy) and the occupations derived from it.
void require_svd(const ViewD& x, const char* argument) {
    const std::size_t m = x.shape(0), n = x.shape(1);
    memory::Footprint f;
    // The core's helper counts the decomposition's own copy and its factors, naming the argument
    // for both dimensions.
    bse::add_thin_svd_footprint(f, m, n, argument, argument);
    // The extra term is two doubles per index up to k = min(m, n): a 10x4 matrix gives k = 4 and
    // adds 8 doubles.
    f.add(2 * sizeof(double), {{argument, std::min(m, n)}}).require();
}

// ---- oscillator strengths and spectrum ----

py::object compute_oscillator_strengths(const py::args& args, const py::kwargs& kwargs) {
    // Every entry runs inside guarded, and parse runs inside it, so argument conversion always has
    // a current call scope.
    return guarded([&] {
        // The spec is built once. The trailing number is how many leading names are required, so
        // all three arguments must be given here.
        static const ArgSpec spec{"compute_oscillator_strengths", {"eigenvalues", "eigenvectors", "transition_dipoles"}, 3};
        // parse takes arguments by position or keyword and converts them to a one-dimensional and
        // two two-dimensional float64 arrays.
        auto [e, x, mu] = parse<ArrayF64<1>, ArrayF64<2>, ArrayF64<2>>(spec, args, kwargs);
        // The core call runs under this prefix for its error messages; its result is consumed by
        // moving its parts into the dictionary.
        auto r = with_prefix("Failed to compute oscillator strengths: ", [&] { return bse::oscillator_strengths(e, x, mu); });
        py::dict d;
        // Results are moved into NumPy arrays under the documented keys; the 2D dipoles go through
        // rows, so zero roots give shape (0, 0).
        d["oscillator_strengths"] = vec(std::move(r.f));
        d["transition_dipoles"] = rows(std::move(r.dipoles));
        d["f_sum"] = py::float_(r.f_sum);
        return py::object(std::move(d));
    });
}

py::object compute_absorption_spectrum(const py::args& args, const py::kwargs& kwargs) {
    return guarded([&] {
        // Only the first two names are required; the other four take the defaults written in the
        // docstring's signature line.
        static const ArgSpec spec{"compute_absorption_spectrum",
                                  {"eigenvalues", "oscillator_strengths", "energy_range", "n_points", "broadening",
                                   "broadening_type"},
                                  2};
        // energy_range is Opt and reaches the core still optional, where None means the range is
        // found automatically. The Maybe arguments are resolved to their defaults below in this
        // function.
        auto [e, f, range, n_points, broadening, type] =
            parse<ArrayF64<1>, ArrayF64<1>, Opt<FloatPair>, Maybe<USize>, Maybe<F64>, Maybe<Str>>(spec, args, kwargs);
        // The line shape is parsed from text. An unknown name, such as 'voigt', raises ValueError
        // listing the two accepted shapes before any work is done.
        const std::string type_text = type.value_or("lorentzian");
        const auto shape = bse::parse_line_shape(type_text);
        if (!shape) raise_value_error("Unknown broadening type: " + type_text + ". Use 'lorentzian' or 'gaussian'");
        // The width stays in eV here and is returned unchanged as broadening_eV; the default is
        // 0.1.
        const double width = broadening.value_or(0.1);
        bse::Spectrum s;
        try {
            // n_points defaults to 1000, and the parsed shape is passed by value after the check
            // above.
            s = bse::absorption_spectrum(e, f, range, n_points.value_or(1000), width, *shape);
        } catch (const CoreError& err) {
            // Unlike the other entries, core errors are split by kind here: invalid input becomes
            // ValueError with the core's message alone, and any other kind becomes RuntimeError
            // with the prefix and the full error text.
            if (err.kind() == CoreError::Kind::InvalidInput) raise_value_error(err.message());
            raise_runtime_error("Failed to compute absorption spectrum: " + err.text());
        }
        py::dict d;
        d["energies"] = vec(std::move(s.energies));
        d["energies_eV"] = vec(std::move(s.energies_ev));
        d["intensities"] = vec(std::move(s.intensities));
        d["broadening_eV"] = py::float_(width);
        // The returned name comes from the parsed shape rather than from the caller's text.
        d["broadening_type"] = py::str(bse::line_shape_name(*shape));
        return py::object(std::move(d));
    });
}

// ---- exciton analysis ----

py::object analyze_exciton(const py::args& args, const py::kwargs& kwargs) {
    return guarded([&] {
        // All five arguments are required; nocc, nvirt and state_index are converted as unsigned
        // sizes, so negative values are refused at parse time.
        static const ArgSpec spec{"analyze_exciton", {"eigenvalues", "eigenvectors", "nocc", "nvirt", "state_index"}, 5};
        auto [e, x, nocc, nvirt, state] = parse<ArrayF64<1>, ArrayF64<2>, USize, USize, USize>(spec, args, kwargs);
        // One core call performs the whole analysis for the chosen state; the state index is
        // returned as given.
        auto r = with_prefix("Failed to analyze exciton: ", [&] { return bse::analyze_exciton(e, x, nocc, nvirt, state); });
        py::dict d;
        d["state_index"] = py::int_(state);
        d["excitation_energy"] = py::float_(r.energy);
        // The eV value is derived here from the Hartree energy with the core's conversion factor.
        d["excitation_energy_eV"] = py::float_(r.energy * bse::kHartreeToEv);
        d["participation_ratio"] = py::float_(r.participation_ratio);
        // Every matrix in the result goes through rows, so any empty one comes back as (0, 0).
        d["amplitude_squared"] = rows(std::move(r.amplitude_squared));
        d["nto_occupations"] = vec(std::move(r.occupations));
        d["nto_singular_values"] = vec(std::move(r.nto.s));
        d["hole_density"] = rows(std::move(r.hole_density));
        d["electron_density"] = rows(std::move(r.electron_density));
        d["dominant_transition"] = dominant_tuple(r.dominant);
        d["nto_u"] = rows(std::move(r.nto.u));
        d["nto_vt"] = rows(std::move(r.nto.vt));
        return py::object(std::move(d));
    });
}

py::object analyze_exciton_simple(const py::args& args, const py::kwargs& kwargs) {
    return guarded([&] {
        static const ArgSpec spec{"analyze_exciton_simple", {"amplitude", "energy"}, 1};
        auto [x, energy] = parse<ArrayF64<2>, Maybe<F64>>(spec, args, kwargs);
        // The footprint is the row-major copy made by to_owned plus the core's analysis buffers
        // for an m x n amplitude. Both are checked before either is allocated.
        require_copy_and(x, "amplitude", [&](memory::Footprint& f, std::size_t m, std::size_t n) {
            bse::add_analysis_footprint(f, m, n, "amplitude", "amplitude");
        });
        // The squared amplitudes cannot fail for a matrix; the decomposition is the only step that can.
        auto r = with_prefix(kNtoPrefix, [&] { return bse::analyze_amplitudes(x.to_owned(), energy.value_or(0.0)); });
        // The occupations are copied before the vector is moved into the result, because the same
        // values go out under two keys, occupations and nto_occupations.
        const std::vector<double> occ_copy = r.occupations;
        py::dict d;
        // There is no state selection in this entry, so state_index is always 0.
        d["state_index"] = py::int_(0);
        d["excitation_energy"] = py::float_(r.energy);
        d["excitation_energy_eV"] = py::float_(r.energy * bse::kHartreeToEv);
        d["participation_ratio"] = py::float_(r.participation_ratio);
        // The dominant transition is given both as three separate keys and as the (i, a, weight)
        // tuple.
        d["dominant_i"] = py::int_(r.dominant.i);
        d["dominant_a"] = py::int_(r.dominant.a);
        d["dominant_weight"] = py::float_(r.dominant.weight);
        d["dominant_transition"] = dominant_tuple(r.dominant);
        d["amplitude_squared"] = rows(std::move(r.amplitude_squared));
        d["occupations"] = vec(std::move(r.occupations));
        d["nto_occupations"] = vec(std::vector<double>(occ_copy));
        d["nto_singular_values"] = vec(std::move(r.nto.s));
        d["nto_u"] = rows(std::move(r.nto.u));
        d["nto_vt"] = rows(std::move(r.nto.vt));
        d["hole_density"] = rows(std::move(r.hole_density));
        d["electron_density"] = rows(std::move(r.electron_density));
        return py::object(std::move(d));
    });
}

py::object compute_amplitude_heatmap(const py::args& args, const py::kwargs& kwargs) {
    return guarded([&] {
        static const ArgSpec spec{"compute_amplitude_heatmap", {"eigenvector", "nocc", "nvirt"}, 3};
        // The core lays the flat eigenvector out as the documented [nocc, nvirt] grid; nocc 2 and
        // nvirt 3 give a 2x3 result.
        auto [v, nocc, nvirt] = parse<ArrayF64<1>, USize, USize>(spec, args, kwargs);
        auto w = with_prefix("Failed to compute amplitude heatmap: ", [&] { return bse::amplitude_heatmap(v, nocc, nvirt); });
        // The grid goes through rows, so a grid with no rows comes back as (0, 0).
        return py::object(rows(std::move(w)));
    });
}

py::object compute_nto_decomposition(const py::args& args, const py::kwargs& kwargs) {
    return guarded([&] {
        static const ArgSpec spec{"compute_nto_decomposition", {"amplitude_matrix"}, 1};
        auto [x] = parse<ArrayF64<2>>(spec, args, kwargs);
        // The memory check needs the converted view's sizes, so it sits between parsing and the
        // decomposition.
        require_svd(x, "amplitude_matrix");
        // thin_svd reads the view in place, whereas the density entries first copy the view with
        // to_owned.
        auto svd = with_prefix(kNtoPrefix, [&] { return bse::thin_svd(x); });
        // The occupations must be derived before s is moved into the dictionary below, because the
        // move empties svd.s.
        auto occ = bse::nto_occupations(svd.s);
        py::dict d;
        d["u"] = rows(std::move(svd.u));
        d["singular_values"] = vec(std::move(svd.s));
        d["vt"] = rows(std::move(svd.vt));
        d["occupations"] = vec(std::move(occ));
        return py::object(std::move(d));
    });
}

py::object compute_ntos(const py::args& args, const py::kwargs& kwargs) {
    return guarded([&] {
        static const ArgSpec spec{"compute_ntos", {"amplitude"}, 1};
        auto [x] = parse<ArrayF64<2>>(spec, args, kwargs);
        require_svd(x, "amplitude");
        auto svd = with_prefix(kNtoPrefix, [&] { return bse::thin_svd(x); });
        auto occ = bse::nto_occupations(svd.s);
        // The participation ratio is 1 over the sum of squared occupations: occupations {0.5, 0.5}
        // give 1 / (0.25 + 0.25) = 2.
        const double pr = bse::participation_ratio_from_occupations(occ);
        py::dict d;
        // Both keys hold the same values. The copy for the first key must be taken before the
        // second key takes the moved vector.
        d["occupations"] = vec(std::vector<double>(occ));
        d["nto_occupations"] = vec(std::move(occ));
        d["participation_ratio"] = py::float_(pr);
        d["u"] = rows(std::move(svd.u));
        d["singular_values"] = vec(std::move(svd.s));
        d["vt"] = rows(std::move(svd.vt));
        return py::object(std::move(d));
    });
}

py::object compute_participation_ratio(const py::args& args, const py::kwargs& kwargs) {
    return guarded([&] {
        static const ArgSpec spec{"compute_participation_ratio", {"nto_occupations"}, 1};
        auto [occ] = parse<ArrayF64<1>>(spec, args, kwargs);
        // The occupations are passed on as given, with no normalisation in this function; {1.0}
        // gives a ratio of 1.
        return py::object(py::float_(bse::participation_ratio_from_occupations(occ)));
    });
}

py::object compute_hole_density(const py::args& args, const py::kwargs& kwargs) {
    return guarded([&] {
        static const ArgSpec spec{"compute_hole_density", {"amplitude_matrix"}, 1};
        auto [x] = parse<ArrayF64<2>>(spec, args, kwargs);
        // Besides the copy, the result is m x m doubles for an [m, n] input: a 4x10 amplitude adds
        // 16 doubles.
        require_copy_and(x, "amplitude_matrix", [](memory::Footprint& f, std::size_t m, std::size_t) {
            f.add(sizeof(double), {{"amplitude_matrix", m}, {"amplitude_matrix", m}});
        });
        // to_owned makes the copy counted above, and the core works on that owned matrix.
        return py::object(rows(bse::hole_density_matrix(x.to_owned())));
    });
}

py::object compute_electron_density(const py::args& args, const py::kwargs& kwargs) {
    return guarded([&] {
        static const ArgSpec spec{"compute_electron_density", {"amplitude_matrix"}, 1};
        auto [x] = parse<ArrayF64<2>>(spec, args, kwargs);
        // The result is n x n doubles: a 4x10 amplitude adds 100 doubles on top of its 40-double
        // copy.
        require_copy_and(x, "amplitude_matrix", [](memory::Footprint& f, std::size_t, std::size_t n) {
            f.add(sizeof(double), {{"amplitude_matrix", n}, {"amplitude_matrix", n}});
        });
        return py::object(rows(bse::electron_density_matrix(x.to_owned())));
    });
}

py::object compute_density_matrices(const py::args& args, const py::kwargs& kwargs) {
    return guarded([&] {
        static const ArgSpec spec{"compute_density_matrices", {"amplitude"}, 1};
        auto [xv] = parse<ArrayF64<2>>(spec, args, kwargs);
        // A single copy serves both results, so the count is the copy plus m x m and n x n: for
        // 4x10 that is 40 + 16 + 100 doubles.
        require_copy_and(xv, "amplitude", [](memory::Footprint& f, std::size_t m, std::size_t n) {
            f.add(sizeof(double), {{"amplitude", m}, {"amplitude", m}});
            f.add(sizeof(double), {{"amplitude", n}, {"amplitude", n}});
        });
        // The owned copy is made once and read by both density computations.
        const ArrayD x = xv.to_owned();
        py::dict d;
        d["hole_density"] = rows(bse::hole_density_matrix(x));
        d["electron_density"] = rows(bse::electron_density_matrix(x));
        return py::object(std::move(d));
    });
}

py::object find_dominant_transition(const py::args& args, const py::kwargs& kwargs) {
    return guarded([&] {
        static const ArgSpec spec{"find_dominant_transition", {"amplitude_squared"}, 1};
        auto [w] = parse<ArrayF64<2>>(spec, args, kwargs);
        // Nothing beyond the copy is added, because the callback is empty.
        require_copy_and(w, "amplitude_squared", [](memory::Footprint&, std::size_t, std::size_t) {});
        return py::object(dominant_tuple(bse::locate_dominant_transition(w.to_owned())));
    });
}

py::object verify_svd_roundtrip(const py::args& args, const py::kwargs& kwargs) {
    return guarded([&] {
        static const ArgSpec spec{"verify_svd_roundtrip", {"u", "s", "vt", "original", "tolerance"}, 5};
        // All five arguments are required, including tolerance. This function does not check that
        // the shapes agree.
        auto [u, s, vt, original, tol] = parse<ArrayF64<2>, ArrayF64<1>, ArrayF64<2>, ArrayF64<2>, F64>(spec, args, kwargs);
        // Returns a Python bool, and no memory check is made before the reconstruction.
        return py::object(py::bool_(bse::svd_roundtrip_within(u, s, vt, original, tol)));
    });
}

}  // namespace

// Each definition pairs the Python name with a docstring whose first line is the text signature,
// followed by a "--" separator line, and then the adapter. The name must match the signature line.
const FunctionDef kComputeOscillatorStrengthsDef{
    "compute_oscillator_strengths",
    "compute_oscillator_strengths(eigenvalues, eigenvectors, transition_dipoles)\n--\n\n"
    "Compute oscillator strengths from BSE-TDA eigenvalues and eigenvectors\n\n"
    "# Arguments\n\n"
    "* `eigenvalues` - BSE-TDA excitation energies [n_roots] in Hartree\n"
    "* `eigenvectors` - BSE-TDA eigenvectors [n_trans, n_roots]\n"
    "* `transition_dipoles` - Transition dipole integrals <i|r|a> [n_trans, 3] for x, y, z\n\n"
    "# Returns\n\n"
    "Dictionary containing:\n"
    "* `oscillator_strengths` - [n_roots] array\n"
    "* `transition_dipoles` - [n_roots, 3] array (contracted with eigenvectors)\n"
    "* `f_sum` - Float, sum of oscillator strengths (for sum rule check)\n\n"
    "# Formula\n\n"
    "f_n = (2/3) * E_n * sum_alpha |d_n^alpha|^2\n"
    "d_n^alpha = sum_ia X_n(ia) * mu_{ia}^alpha",
    compute_oscillator_strengths};

// The defaults in the signature line (1000 points, 0.1 eV width, lorentzian) repeat the value_or
// defaults in the adapter, so a change to one must be made to both or inspect.signature misreports
// them.
const FunctionDef kComputeAbsorptionSpectrumDef{
    "compute_absorption_spectrum",
    "compute_absorption_spectrum(eigenvalues, oscillator_strengths, energy_range=None, n_points=1000, "
    "broadening=0.1, broadening_type=\"lorentzian\")\n--\n\n"
    "Compute absorption spectrum with broadening\n\n"
    "# Arguments\n\n"
    "* `eigenvalues` - BSE-TDA excitation energies [n_roots] in Hartree\n"
    "* `oscillator_strengths` - Oscillator strengths [n_roots]\n"
    "* `energy_range` - Optional (min, max) tuple in Hartree. If None, auto-detect.\n"
    "* `n_points` - Number of grid points (default: 1000)\n"
    "* `broadening` - Line width in eV (default: 0.1, converted to Hartree internally): the half width at "
    "half maximum of the Lorentzian, the standard deviation of the Gaussian\n"
    "* `broadening_type` - Line shape, \"lorentzian\" (default) or \"gaussian\"\n\n"
    "# Returns\n\n"
    "Dictionary containing:\n"
    "* `energies` - [n_points] array in Hartree\n"
    "* `energies_eV` - [n_points] array in eV (convenience)\n"
    "* `intensities` - [n_points] array\n"
    "* `broadening_eV` - Float, broadening used in eV\n"
    "* `broadening_type` - String, broadening type used",
    compute_absorption_spectrum};

// The adapter also returns excitation_energy_eV and participation_ratio beyond the keys listed
// here, all under the same dictionary.
const FunctionDef kAnalyzeExcitonDef{
    "analyze_exciton",
    "analyze_exciton(eigenvalues, eigenvectors, nocc, nvirt, state_index)\n--\n\n"
    "Analyze exciton character from BSE-TDA eigenvectors\n\n"
    "Performs complete exciton analysis including:\n"
    "- Amplitude heatmap |X^S_{ia}|²\n"
    "- NTO decomposition via SVD\n"
    "- Participation ratio\n"
    "- Hole and electron density matrices\n"
    "- Dominant transition identification\n\n"
    "# Arguments\n\n"
    "* `eigenvalues` - BSE-TDA excitation energies [n_roots] in Hartree\n"
    "* `eigenvectors` - BSE-TDA eigenvectors [n_trans, n_roots]\n"
    "* `nocc` - Number of occupied orbitals\n"
    "* `nvirt` - Number of virtual orbitals\n"
    "* `state_index` - Which state to analyze (0-indexed)\n\n"
    "# Returns\n\n"
    "Dictionary containing:\n"
    "* `state_index` - Int, the analyzed state index\n"
    "* `excitation_energy` - Float, energy in Hartree\n"
    "* `amplitude_squared` - [nocc, nvirt] array, |X^S_{ia}|²\n"
    "* `nto_occupations` - [k] array, NTO occupation numbers (sum = 1)\n"
    "* `participation_ratio` - Float, PR = 1 / Σλ_n²\n"
    "* `hole_density` - [nocc, nocc] array, hole density matrix\n"
    "* `electron_density` - [nvirt, nvirt] array, electron density matrix\n"
    "* `dominant_transition` - Tuple (i, a, weight), dominant transition\n"
    "* `nto_u` - [nocc, k] array, hole NTO coefficients\n"
    "* `nto_singular_values` - [k] array, singular values\n"
    "* `nto_vt` - [k, nvirt] array, particle NTO coefficients",
    analyze_exciton};

const FunctionDef kComputeAmplitudeHeatmapDef{
    "compute_amplitude_heatmap",
    "compute_amplitude_heatmap(eigenvector, nocc, nvirt)\n--\n\n"
    "Compute amplitude heatmap |X^S_{ia}|² for visualization\n\n"
    "# Arguments\n\n"
    "* `eigenvector` - BSE eigenvector X^S, shape [n_trans]\n"
    "* `nocc` - Number of occupied orbitals\n"
    "* `nvirt` - Number of virtual orbitals\n\n"
    "# Returns\n\n"
    "[nocc, nvirt] array containing |X^S_{ia}|²",
    compute_amplitude_heatmap};

const FunctionDef kComputeNtoDecompositionDef{
    "compute_nto_decomposition",
    "compute_nto_decomposition(amplitude_matrix)\n--\n\n"
    "Compute NTO decomposition via SVD\n\n"
    "# Arguments\n\n"
    "* `amplitude_matrix` - Amplitude matrix X^S, shape [nocc, nvirt]\n\n"
    "# Returns\n\n"
    "Dictionary containing:\n"
    "* `u` - [nocc, k] hole NTO coefficients\n"
    "* `singular_values` - [k] singular values\n"
    "* `vt` - [k, nvirt] particle NTO coefficients\n"
    "* `occupations` - [k] NTO occupations (σ², normalized to sum=1)",
    compute_nto_decomposition};

const FunctionDef kComputeParticipationRatioDef{
    "compute_participation_ratio",
    "compute_participation_ratio(nto_occupations)\n--\n\n"
    "Compute participation ratio from NTO occupations\n\n"
    "PR = 1 / Σλ_n² where λ_n are NTO occupations summing to 1.\n\n"
    "# Arguments\n\n"
    "* `nto_occupations` - NTO occupation numbers [k]\n\n"
    "# Returns\n\n"
    "Participation ratio value (PR = 1 for single config, PR > 1 for multiconfigurational)",
    compute_participation_ratio};

const FunctionDef kComputeHoleDensityDef{
    "compute_hole_density",
    "compute_hole_density(amplitude_matrix)\n--\n\n"
    "Compute hole density matrix in MO basis\n\n"
    "ρ^h_{ij} = Σ_a X^S_{ia} (X^S_{ja})*\n\n"
    "# Arguments\n\n"
    "* `amplitude_matrix` - Amplitude matrix X^S, shape [nocc, nvirt]\n\n"
    "# Returns\n\n"
    "Hole density matrix, shape [nocc, nocc]",
    compute_hole_density};

const FunctionDef kComputeElectronDensityDef{
    "compute_electron_density",
    "compute_electron_density(amplitude_matrix)\n--\n\n"
    "Compute electron density matrix in MO basis\n\n"
    "ρ^e_{ab} = Σ_i (X^S_{ia})* X^S_{ib}\n\n"
    "# Arguments\n\n"
    "* `amplitude_matrix` - Amplitude matrix X^S, shape [nocc, nvirt]\n\n"
    "# Returns\n\n"
    "Electron density matrix, shape [nvirt, nvirt]",
    compute_electron_density};

const FunctionDef kFindDominantTransitionDef{
    "find_dominant_transition",
    "find_dominant_transition(amplitude_squared)\n--\n\n"
    "Find dominant i→a transition\n\n"
    "# Arguments\n\n"
    "* `amplitude_squared` - Squared amplitudes |X^S_{ia}|², shape [nocc, nvirt]\n\n"
    "# Returns\n\n"
    "Tuple (i, a, weight) for the dominant transition",
    find_dominant_transition};

const FunctionDef kVerifySvdRoundtripDef{
    "verify_svd_roundtrip",
    "verify_svd_roundtrip(u, s, vt, original, tolerance)\n--\n\n"
    "Verify SVD roundtrip reconstruction\n\n"
    "Checks that U @ diag(S) @ Vt reconstructs the original matrix.\n\n"
    "# Arguments\n\n"
    "* `u` - Left singular vectors, shape [m, k]\n"
    "* `s` - Singular values, shape [k]\n"
    "* `vt` - Right singular vectors (transposed), shape [k, n]\n"
    "* `original` - Original matrix to compare against, shape [m, n]\n"
    "* `tolerance` - Maximum allowed reconstruction error\n\n"
    "# Returns\n\n"
    "True if reconstruction error is within tolerance",
    verify_svd_roundtrip};

// occupations and nto_occupations hold equal values but are separate arrays.
const FunctionDef kComputeNtosDef{
    "compute_ntos",
    "compute_ntos(amplitude)\n--\n\n"
    "Compute NTOs directly from amplitude matrix (test-compatible API)\n\n"
    "This is a convenience wrapper that returns an object-like dictionary\n"
    "with the same API as expected by the tests.\n\n"
    "# Arguments\n\n"
    "* `amplitude` - Amplitude matrix X^S, shape [nocc, nvirt]\n\n"
    "# Returns\n\n"
    "Dictionary with attributes: occupations, participation_ratio, nto_occupations,\n"
    "u, singular_values, vt",
    compute_ntos};

const FunctionDef kComputeDensityMatricesDef{
    "compute_density_matrices",
    "compute_density_matrices(amplitude)\n--\n\n"
    "Compute density matrices from amplitude matrix (test-compatible API)\n\n"
    "# Arguments\n\n"
    "* `amplitude` - Amplitude matrix X^S, shape [nocc, nvirt]\n\n"
    "# Returns\n\n"
    "Dictionary with attributes: hole_density, electron_density",
    compute_density_matrices};

// The documented energy=0.0 default matches the value_or used in the adapter, and the spec makes
// only amplitude required.
const FunctionDef kAnalyzeExcitonSimpleDef{
    "analyze_exciton_simple",
    "analyze_exciton_simple(amplitude, energy=0.0)\n--\n\n"
    "Analyze exciton from amplitude matrix with optional energy (test-compatible API)\n\n"
    "This is a convenience wrapper that accepts a 2D amplitude matrix directly.\n\n"
    "# Arguments\n\n"
    "* `amplitude` - Amplitude matrix X^S, shape [nocc, nvirt]\n"
    "* `energy` - Excitation energy in Hartree (optional, default 0.0)\n\n"
    "# Returns\n\n"
    "Dictionary with full exciton analysis",
    analyze_exciton_simple};

}  // namespace tavrel::bind
