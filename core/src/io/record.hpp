// The calculation record: provenance, inputs and results of one GW/BSE calculation, as plain values.
// Field order is declaration order everywhere (JSON keys, the positional JSON form, the getters).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

namespace tavrel::io {

// A UTC instant: whole seconds since 1970-01-01T00:00:00Z (may be negative for records read from a
// file) and the nanoseconds within that second (0 to 999,999,999).
struct UtcTime {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
    bool operator==(const UtcTime&) const = default;
};

// A free-form JSON value (the `custom` annotations). Integers keep whether they were read as unsigned or
// signed 64-bit integers; objects hold one entry per key in ascending byte order of the keys.
struct JsonValue {
    using Array = std::vector<JsonValue>;
    using Object = std::map<std::string, JsonValue>;
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> value;
    bool operator==(const JsonValue&) const = default;
};

struct Metadata {
    std::string tavrel_version;
    UtcTime timestamp;
    std::optional<std::string> user;
    std::optional<std::string> hostname;
    std::optional<std::string> git_commit;
    std::string uuid;
    std::optional<std::string> parent_uuid;
    std::map<std::string, JsonValue> custom;
    bool operator==(const Metadata&) const = default;
};

struct MoleculeInput {
    std::uint64_t natoms = 0;
    std::vector<std::string> symbols;
    std::vector<std::uint32_t> atomic_numbers;
    std::vector<std::array<double, 3>> coordinates;
    std::int32_t charge = 0;
    std::uint32_t multiplicity = 0;
    std::optional<std::string> symmetry;
    bool operator==(const MoleculeInput&) const = default;
};

struct BasisFunction {
    std::uint64_t center = 0;
    std::uint32_t angular_momentum = 0;
    std::vector<double> exponents;
    std::vector<double> coefficients;
    bool operator==(const BasisFunction&) const = default;
};

struct BasisSetData {
    std::string ao_basis;
    std::uint64_t n_ao = 0;
    std::string aux_basis;
    std::uint64_t n_aux = 0;
    std::optional<std::vector<BasisFunction>> functions;
    bool operator==(const BasisSetData&) const = default;
};

enum class CalculationType : std::uint8_t { G0W0, EvGW, ScGW, BSE, GWBSE };
const char* calculation_type_name(CalculationType t) noexcept;
// The kind named exactly by `text` (letter case included), or none.
std::optional<CalculationType> calculation_type_from_name(std::string_view text) noexcept;

struct GWParams {
    std::string starting_point = "G0W0";
    std::uint64_t n_states = 10;
    bool contour_deformation = false;
    bool analytic_continuation = false;
    std::string linearization = "Newton";
    std::uint64_t max_iter = 50;
    bool operator==(const GWParams&) const = default;
};

struct BSEParams {
    bool tda = false;
    std::uint64_t n_excitations = 10;
    bool triplets = false;
    std::string kernel = "TDA";
    bool operator==(const BSEParams&) const = default;
};

struct ConvergenceParams {
    double energy_tol = 0.0;
    double density_tol = 0.0;
    std::uint64_t max_iterations = 0;
    bool use_diis = false;
    std::uint64_t diis_space = 8;
    bool operator==(const ConvergenceParams&) const = default;
};

struct FrequencyParams {
    std::string grid_type;
    std::uint64_t n_points = 0;
    std::optional<double> omega_max;
    double eta = 0.0;
    bool operator==(const FrequencyParams&) const = default;
};

struct CalculationParams {
    CalculationType calculation_type = CalculationType::G0W0;
    std::optional<GWParams> gw_params;
    std::optional<BSEParams> bse_params;
    ConvergenceParams convergence;
    FrequencyParams frequency;
    bool operator==(const CalculationParams&) const = default;
};

struct ReferenceResults {
    double energy = 0.0;
    std::vector<double> orbital_energies;
    std::vector<double> occupations;
    std::uint64_t homo = 0;
    std::uint64_t lumo = 0;
    std::optional<std::vector<std::vector<double>>> mo_coefficients;
    bool operator==(const ReferenceResults&) const = default;
};

struct SelfEnergyData {
    std::vector<double> sigma_x;
    std::vector<double> sigma_c_real;
    std::vector<double> sigma_c_imag;
    // Rows of (real, imaginary) pairs.
    std::optional<std::vector<std::vector<std::array<double, 2>>>> matrix_elements;
    bool operator==(const SelfEnergyData&) const = default;
};

struct GWResults {
    std::vector<double> qp_energies;
    std::vector<double> z_factors;
    std::optional<SelfEnergyData> self_energy;
    std::optional<std::vector<std::vector<double>>> spectral_functions;
    bool converged = false;
    std::uint64_t iterations = 0;
    bool operator==(const GWResults&) const = default;
};

struct ExcitonWavefunction {
    std::uint64_t index = 0;
    std::vector<std::tuple<std::uint64_t, std::uint64_t, double>> configurations;
    double participation_ratio = 0.0;
    double binding_energy = 0.0;
    bool operator==(const ExcitonWavefunction&) const = default;
};

struct SpectrumData {
    std::vector<double> omega;
    std::vector<double> absorption;
    std::optional<std::vector<double>> epsilon_real;
    std::optional<std::vector<double>> epsilon_imag;
    bool operator==(const SpectrumData&) const = default;
};

struct BSEResults {
    std::vector<double> excitation_energies;
    std::vector<double> oscillator_strengths;
    std::vector<std::array<double, 3>> dipole_moments;
    std::optional<std::vector<ExcitonWavefunction>> wavefunctions;
    std::optional<SpectrumData> absorption_spectrum;
    bool operator==(const BSEResults&) const = default;
};

struct TimingInfo {
    double total_time = 0.0;
    // No order is defined for the entries; an ordered map keeps the written file reproducible.
    std::map<std::string, double> components;
    std::optional<double> peak_memory;
    bool operator==(const TimingInfo&) const = default;
};

struct ConvergenceStep {
    std::uint64_t iteration = 0;
    double energy_change = 0.0;
    double density_change = 0.0;
    double max_residual = 0.0;
    double time = 0.0;
    bool operator==(const ConvergenceStep&) const = default;
};

// Default-constructed, this is the initial value of a new record's results.
struct CalculationResults {
    ReferenceResults reference;
    std::optional<GWResults> gw;
    std::optional<BSEResults> bse;
    TimingInfo timings;
    std::vector<ConvergenceStep> convergence_history;
    bool operator==(const CalculationResults&) const = default;
};

struct TavrelData {
    Metadata metadata;
    MoleculeInput molecule;
    BasisSetData basis;
    CalculationParams parameters;
    CalculationResults results;
    bool operator==(const TavrelData&) const = default;
};

// Fresh provenance: version, the clock's UTC time, USER, the host name, a version-4 UUID.
// Throws IoFailure ("system time before Unix epoch", "could not retrieve random bytes for uuid: ...").
Metadata create_metadata();
// A new record around the three inputs, with fresh provenance and initial results.
TavrelData create_record(MoleculeInput molecule, BasisSetData basis, CalculationParams parameters);

}  // namespace tavrel::io

namespace tavrel::io {

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view s);

// RFC 3339 text of a UTC instant in the writer's form: no fraction for zero nanoseconds, else 3, 6 or 9
// fraction digits (the fewest that hold the nanoseconds exactly), then "Z" or "+00:00".
// Years outside 0 to 9999 have no such text: IoFailure "timestamp year out of range".
std::string format_timestamp(const UtcTime& t, bool zulu);

}  // namespace tavrel::io
