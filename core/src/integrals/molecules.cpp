/*
 * Supplies fixed input for the integral code: four molecules from literal coordinates, synthetic
 * shell lists whose Cartesian function counts reach a requested size, per-name size tables, and
 * the text forms of the two error types. The basis builders add shells in a fixed rotation of
 * angular momenta, with atom index k % 3 whatever the molecule, until the count reaches n, then
 * drop any overshoot. Nothing here keeps state between calls.
 */
#include "integrals/molecules.hpp"

namespace tavrel::integrals {

namespace {

Molecule named(std::vector<Atom> atoms, const char* name) {
    Molecule m{std::move(atoms), std::nullopt, 0, 1};
    m.name = name;
    return m;
}

// Every orbital shell copies these three primitives and every auxiliary shell the five, so shells
// differ only in atom index and angular momentum.
const std::vector<double> kAoExponents{3.42525091, 0.62391373, 0.1688554};
const std::vector<double> kAoCoefficients{0.15432897, 0.53532814, 0.44463454};
const std::vector<double> kAuxExponents{10.0, 4.0, 1.5, 0.5, 0.15};
const std::vector<double> kAuxCoefficients{0.1, 0.2, 0.3, 0.25, 0.15};

std::string two_field_debug(const char* variant, const std::string& expected, const std::string& actual,
                            bool pretty) {
    if (pretty)
        return std::string(variant) + " {\n    expected: " + quote_debug(expected) + ",\n    actual: " +
               quote_debug(actual) + ",\n}";
    return std::string(variant) + " { expected: " + quote_debug(expected) + ", actual: " + quote_debug(actual) + " }";
}

}  // namespace

std::size_t cartesian_count(unsigned l) { return (l + 1) * (l + 2) / 2; }
std::size_t spherical_count(unsigned l) { return 2 * l + 1; }

// Sums the spherical counts, so it falls below n_functions (Cartesian) once a shell has l ≥ 2: a d
// shell adds 5 here and 6 there.
std::size_t spherical_function_count(const BasisSet& set) {
    std::size_t n = 0;
    for (const BasisShell& s : set.shells) n += spherical_count(s.angular_momentum);
    return n;
}

Molecule build_co() { return named({{"C", {0.0, 0.0, 0.0}, 6}, {"O", {0.0, 0.0, 2.13}, 8}}, "CO"); }

Molecule build_h2o() {
    return named({{"O", {0.0, 0.0, 0.0}, 8}, {"H", {0.0, 1.4, 1.1}, 1}, {"H", {0.0, -1.4, 1.1}, 1}}, "H2O");
}

Molecule build_nh3() {
    return named({{"N", {0.0, 0.0, 0.0}, 7},
                  {"H", {0.0, 1.91, 0.56}, 1},
                  {"H", {1.65, -0.96, 0.56}, 1},
                  {"H", {-1.65, -0.96, 0.56}, 1}},
                 "NH3");
}

Molecule build_c6h6() {
    return named({{"C", {2.63, 0.0, 0.0}, 6},
                  {"C", {1.315, 2.27758, 0.0}, 6},
                  {"C", {-1.315, 2.27758, 0.0}, 6},
                  {"C", {-2.63, 0.0, 0.0}, 6},
                  {"C", {-1.315, -2.27758, 0.0}, 6},
                  {"C", {1.315, -2.27758, 0.0}, 6},
                  {"H", {5.26, 0.0, 0.0}, 1},
                  {"H", {2.63, 4.55516, 0.0}, 1},
                  {"H", {-2.63, 4.55516, 0.0}, 1},
                  {"H", {-5.26, 0.0, 0.0}, 1},
                  {"H", {-2.63, -4.55516, 0.0}, 1},
                  {"H", {2.63, -4.55516, 0.0}, 1}},
                 "C6H6");
}

std::optional<Molecule> build_test_molecule(std::string_view name) {
    if (name == "CO") return build_co();
    if (name == "H2O") return build_h2o();
    if (name == "NH3") return build_nh3();
    if (name == "C6H6") return build_c6h6();
    return std::nullopt;
}

BasisSet build_mock_ao_basis(std::size_t n) {
    BasisSet set{{}, "STO-3G", 0};
    std::size_t c = 0;
    // The k == 0 clause adds one shell even for n = 0. Every third shell from k = 3 on is a p
    // shell if three more functions fit; e.g. n = 8 gives s, s, s, p, s, s (1+1+1+3+1+1).
    for (std::size_t k = 0; c < n || k == 0; ++k) {
        const bool p = k > 0 && k % 3 == 0 && c + 3 <= n;
        set.shells.push_back({kAoExponents, kAoCoefficients, k % 3, static_cast<std::uint8_t>(p ? 1 : 0)});
        c += p ? 3 : 1;
    }
    // Shells are only added while they fit, so this trim runs only for n = 0, where it removes the
    // forced s shell and recounts to 0.
    if (c > n) {
        set.shells.pop_back();
        c = 0;
        for (const BasisShell& s : set.shells) c += cartesian_count(s.angular_momentum);
    }
    set.n_functions = c;
    return set;
}

BasisSet build_mock_aux_basis(std::size_t n) {
    BasisSet set{{}, "RI", 0};
    std::size_t c = 0;
    for (std::size_t k = 0; c < n || k == 0; ++k) {
        unsigned l = 0;
        // n - c is read only while c < n, so it cannot wrap. E.g. n = 18 gives s, p, d, s, s, p,
        // s, s, s; at k = 6 only 3 functions remain, so no d shell is added.
        if (k % 4 == 1 && n - c >= 3) l = 1;
        if (k % 4 == 2 && n - c >= 6) l = 2;
        set.shells.push_back({kAuxExponents, kAuxCoefficients, k % 3, static_cast<std::uint8_t>(l)});
        c += cartesian_count(l);
    }
    // As in the orbital builder, this pops only the forced first shell when n = 0.
    while (c > n) {
        c -= cartesian_count(set.shells.back().angular_momentum);
        set.shells.pop_back();
    }
    set.n_functions = c;
    return set;
}

BasisSet select_mock_basis(std::string_view name, bool aux) {
    struct Row {
        const char* name;
        std::size_t ao, aux;
    };
    for (const Row& r : {Row{"H2O", 8, 18}, Row{"NH3", 11, 23}, Row{"CO", 10, 20}, Row{"C6H6", 36, 72}})
        if (name == r.name) return aux ? build_mock_aux_basis(r.aux) : build_mock_ao_basis(r.ao);
    return build_mock_ao_basis(10);
}

// These sizes are kept apart from select_mock_basis. The auxiliary sizes here are one lower for
// H2O, NH3 and CO (17, 22, 19 against 18, 23, 20), and 66 against 72 for C6H6.
std::optional<IntegralDimensions> integral_dimensions(std::string_view name) {
    if (name == "H2O") return IntegralDimensions{8, 17};
    if (name == "NH3") return IntegralDimensions{11, 22};
    if (name == "CO") return IntegralDimensions{10, 19};
    if (name == "C6H6") return IntegralDimensions{36, 66};
    return std::nullopt;
}

std::string IntegralError::text() const {
    switch (variant_) {
        case Variant::InitializationError:
            return "Failed to initialize libcint: " + first_;
        case Variant::ComputationError:
            return "Integral computation failed: " + first_;
        case Variant::InvalidBasis:
            return "Invalid basis set: " + first_;
        case Variant::DimensionMismatch:
            // E.g. expected "10" and actual "12" give "Dimension mismatch: expected 10, got 12".
            // The empty return after the switch is reached only by a value outside the four
            // variants.
            return "Dimension mismatch: expected " + first_ + ", got " + second_;
    }
    return {};
}

std::string IntegralError::debug(bool pretty) const {
    const auto one = [&](const char* v) {
        return pretty ? std::string(v) + "(\n    " + quote_debug(first_) + ",\n)" : std::string(v) + "(" + quote_debug(first_) + ")";
    };
    switch (variant_) {
        case Variant::InitializationError:
            return one("InitializationError");
        case Variant::ComputationError:
            return one("ComputationError");
        case Variant::InvalidBasis:
            return one("InvalidBasis");
        case Variant::DimensionMismatch:
            return two_field_debug("DimensionMismatch", first_, second_, pretty);
    }
    return {};
}

std::string TwoCenterError::text() const {
    switch (variant_) {
        case Variant::InvalidBasis:
            // InvalidBasis, ComputationError and DimensionMismatch read as in IntegralError::text;
            // only DimensionMismatch uses second_.
            return "Invalid basis set: " + first_;
        case Variant::InvalidMolecule:
            return "Invalid molecule: " + first_;
        case Variant::ComputationError:
            return "Integral computation failed: " + first_;
        case Variant::DimensionMismatch:
            return "Dimension mismatch: expected " + first_ + ", got " + second_;
    }
    return {};
}

}  // namespace tavrel::integrals
