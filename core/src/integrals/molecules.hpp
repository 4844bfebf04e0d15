// The built-in test molecules, the two synthetic ("mock") Gaussian basis sets sized per molecule, and the
// error types of the integral code. The integral entries run on these without any quantum-chemistry
// package: the mock sets are not chemical basis sets, they give the integral code well-formed input of a
// known size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tavrel::integrals {

struct Atom {
    std::string symbol;
    std::array<double, 3> position;  // bohr
    std::uint8_t atomic_number;
};

struct Molecule {
    std::vector<Atom> atoms;
    std::optional<std::string> name;
    std::int32_t charge = 0;
    std::int32_t multiplicity = 1;

    std::string display_name() const { return name ? *name : "Unknown"; }
};

struct BasisShell {
    std::vector<double> exponents;
    std::vector<double> coefficients;  // one per exponent
    std::size_t atom_index;
    std::uint8_t angular_momentum;  // 0 s, 1 p, 2 d
};

struct BasisSet {
    std::vector<BasisShell> shells;
    std::string name;           // "STO-3G" or "RI"
    std::size_t n_functions = 0;  // Cartesian count: 1, 3, 6, 10 per shell of l = 0..3
};

// Functions of a shell of angular momentum l: Cartesian (l+1)(l+2)/2, spherical 2l+1.
std::size_t cartesian_count(unsigned l);
std::size_t spherical_count(unsigned l);
std::size_t spherical_function_count(const BasisSet& set);

// The four built-in molecules, by exact, case-sensitive name ("CO", "H2O", "NH3", "C6H6"); absent for any
// other name.
std::optional<Molecule> build_test_molecule(std::string_view name);
Molecule build_co();
Molecule build_h2o();
Molecule build_nh3();
Molecule build_c6h6();

BasisSet build_mock_ao_basis(std::size_t n);   // "STO-3G", n functions
BasisSet build_mock_aux_basis(std::size_t n);  // "RI", n functions
// The set a molecule name gets: the orbital set (aux false) or the auxiliary set (aux true) of the four
// molecules, and the 10-function orbital set for any other name, whatever `aux` asks.
BasisSet select_mock_basis(std::string_view name, bool aux);

// The fixed dimensions reported to Python: absent for an unknown name.
struct IntegralDimensions {
    std::size_t nbasis;
    std::size_t naux;
};
std::optional<IntegralDimensions> integral_dimensions(std::string_view name);

// ---- errors ---------------------------------------------------------------------------------------

// The error of the libcint-based three-centre code.
class IntegralError {
public:
    enum class Variant : std::uint8_t { InitializationError, ComputationError, InvalidBasis, DimensionMismatch };

    static IntegralError initialization(std::string text) { return {Variant::InitializationError, std::move(text), {}}; }
    static IntegralError computation(std::string text) { return {Variant::ComputationError, std::move(text), {}}; }
    static IntegralError invalid_basis(std::string text) { return {Variant::InvalidBasis, std::move(text), {}}; }
    static IntegralError dimension_mismatch(std::string expected, std::string actual) {
        return {Variant::DimensionMismatch, std::move(expected), std::move(actual)};
    }

    Variant variant() const { return variant_; }
    std::string text() const;
    // InvalidBasis("..."), DimensionMismatch { expected: "...", actual: "..." }; the pretty form puts each
    // field on its own line, indented by four blanks and ended by a comma.
    std::string debug(bool pretty = false) const;

private:
    IntegralError(Variant v, std::string a, std::string b) : variant_(v), first_(std::move(a)), second_(std::move(b)) {}
    Variant variant_;
    std::string first_;
    std::string second_;
};

// The error of the two-centre metric builder. It leaves the core only as a CoreError of kind
// NumericalError whose message is its text form.
class TwoCenterError {
public:
    enum class Variant : std::uint8_t { InvalidBasis, InvalidMolecule, ComputationError, DimensionMismatch };

    static TwoCenterError invalid_basis(std::string text) { return {Variant::InvalidBasis, std::move(text), {}}; }
    static TwoCenterError invalid_molecule(std::string text) { return {Variant::InvalidMolecule, std::move(text), {}}; }
    static TwoCenterError computation(std::string text) { return {Variant::ComputationError, std::move(text), {}}; }
    static TwoCenterError dimension_mismatch(std::string expected, std::string actual) {
        return {Variant::DimensionMismatch, std::move(expected), std::move(actual)};
    }

    Variant variant() const { return variant_; }
    std::string text() const;
    CoreError into_core() && { return CoreError::numerical(text()); }

private:
    TwoCenterError(Variant v, std::string a, std::string b) : variant_(v), first_(std::move(a)), second_(std::move(b)) {}
    Variant variant_;
    std::string first_;
    std::string second_;
};

}  // namespace tavrel::integrals
