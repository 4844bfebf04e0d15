/*
 * Turns a TavrelData record into JSON text and back, and reads or replaces a record file.
 * Serializer walks the record in declaration order through a json::Writer, refusing non-finite
 * required floats with a Path that becomes text only on refusal. The read_* functions mirror it
 * with a json::Reader; in each, a StructInfo table's field positions select the member to fill in
 * a switch. read_whole_file and write_record_json add file access and rewrap failures so the
 * message is the reason and the cause names the file.
 */
#include "io/record_json.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/json_text.hpp"
#include "common/memory.hpp"
#include "io/error.hpp"
#include "io/json_reader.hpp"
#include "io/json_writer.hpp"
#include "io/regular_file.hpp"
#include "io/replace.hpp"
#include "io/timestamp_parse.hpp"

namespace tavrel::io {

namespace {

// ============================================================================ writing

// Where a value sits in the record, for the refusal message: built only when a refusal is made.
struct Path {
    // Points at the caller's Path, which lives in an enclosing call or full-expression. A Path
    // therefore must not outlive the one it was built from, so each is made only for the duration
    // of the nested write.
    const Path* parent = nullptr;
    const char* field = nullptr;      // a member name, or
    std::size_t index = 0;            // an element index (field == nullptr, key == nullptr), or
    const std::string* key = nullptr;  // a map key

    // Each builder sets exactly one of field, index or key and leaves the other two null or zero;
    // text() tells them apart in that order.
    Path at(const char* name) const { return Path{this, name, 0, nullptr}; }
    Path at(std::size_t i) const { return Path{this, nullptr, i, nullptr}; }
    Path at_key(const std::string& k) const { return Path{this, nullptr, 0, &k}; }

    // Recurses to the root first, so the text grows from the outermost name inward; the root
    // itself gives an empty string.
    std::string text() const {
        std::string head = parent != nullptr ? parent->text() : std::string();
        // The empty-head check drops the leading dot for top-level names: root.at("results") gives
        // results, and its at("gw") gives results.gw.
        if (field != nullptr) return head.empty() ? std::string(field) : head + "." + field;
        if (key != nullptr) {
            std::string quoted;
            // Map keys are quoted with JSON escaping, giving for example
            // results.timings.components["scf"].
            append_json_string(quoted, *key);
            return head + "[" + quoted + "]";
        }
        // Only the root has neither a parent nor a name, and it adds nothing.
        if (parent == nullptr) return head;
        return head + "[" + std::to_string(index) + "]";
    }
};

// Writes one record as JSON, member by member, in declaration order. Every member is written, and
// an absent optional becomes null rather than a missing key.
class Serializer {
public:
    // The writer gets no layout argument, so it uses its default and records are written
    // pretty-printed.
    explicit Serializer(std::string& out) : w_(out) {}

    // The root Path has no name, so paths passed down start at the top-level member, for example
    // molecule.coordinates[0][2]. metadata gets no path because it holds no required float.
    void record(const TavrelData& r) {
        const Path root;
        w_.begin_object();
        w_.key("metadata");
        metadata(r.metadata);
        w_.key("molecule");
        molecule(r.molecule, root.at("molecule"));
        w_.key("basis");
        basis(r.basis, root.at("basis"));
        w_.key("parameters");
        parameters(r.parameters, root.at("parameters"));
        w_.key("results");
        results(r.results, root.at("results"));
        w_.end_object();
    }

private:
    // A float64 that is not optional. Written as null it could never be read back (the reader refuses
    // null there), so a non-finite value is refused before anything is written:
    // IoFailure "non-finite value in field `<dotted path>`", e.g. `results.reference.energy` or
    // `results.reference.orbital_energies[3]`.
    void required(double v, const Path& path) {
        // Members before this value are already in the output. The exception leaves
        // serialize_data_json before it returns, so that partial text is never used.
        if (!std::isfinite(v)) throw IoFailure("non-finite value in field `" + path.text() + "`");
        w_.number(v);
    }
    // An optional float64: none and non-finite values are written as null and read back as none.
    void optional_number(const std::optional<double>& v) {
        if (v)
            w_.number(*v);
        else
            w_.null();
    }
    void optional_text(const std::optional<std::string>& v) {
        if (v)
            w_.string(*v);
        else
            w_.null();
    }
    // Each element carries its index in the path, for example
    // results.reference.orbital_energies[3]; an empty vector is written as [].
    void numbers(const std::vector<double>& v, const Path& path) {
        w_.begin_array();
        for (std::size_t k = 0; k < v.size(); ++k) {
            w_.element();
            required(v[k], path.at(k));
        }
        w_.end_array();
    }
    void optional_numbers(const std::optional<std::vector<double>>& v, const Path& path) {
        if (v)
            numbers(*v, path);
        else
            w_.null();
    }
    // none is null; otherwise an array of rows, each element refused under its own pair of
    // indices, for example results.reference.mo_coefficients[2][5].
    void rows(const std::optional<std::vector<std::vector<double>>>& v, const Path& path) {
        if (!v) {
            w_.null();
            return;
        }
        w_.begin_array();
        for (std::size_t k = 0; k < v->size(); ++k) {
            w_.element();
            numbers((*v)[k], path.at(k));
        }
        w_.end_array();
    }
    template <std::size_t N>
    void fixed(const std::array<double, N>& v, const Path& path) {
        w_.begin_array();
        for (std::size_t k = 0; k < N; ++k) {
            w_.element();
            required(v[k], path.at(k));
        }
        w_.end_array();
    }
    template <std::size_t N>
    void fixed_list(const std::vector<std::array<double, N>>& v, const Path& path) {
        w_.begin_array();
        for (std::size_t k = 0; k < v.size(); ++k) {
            w_.element();
            fixed(v[k], path.at(k));
        }
        w_.end_array();
    }
    // Strings have no refusal, so no path is needed.
    void texts(const std::vector<std::string>& v) {
        w_.begin_array();
        for (const auto& s : v) {
            w_.element();
            w_.string(s);
        }
        w_.end_array();
    }

    // format_timestamp throws for years outside 0 to 9999, which aborts the whole write. custom
    // goes through write_object, so its keys come out in ascending order and its non-finite floats
    // become null instead of being refused.
    void metadata(const Metadata& m) {
        w_.begin_object();
        w_.key("tavrel_version");
        w_.string(m.tavrel_version);
        w_.key("timestamp");
        w_.string(format_timestamp(m.timestamp, true));
        w_.key("user");
        optional_text(m.user);
        w_.key("hostname");
        optional_text(m.hostname);
        w_.key("git_commit");
        optional_text(m.git_commit);
        w_.key("uuid");
        w_.string(m.uuid);
        w_.key("parent_uuid");
        optional_text(m.parent_uuid);
        w_.key("custom");
        json::write_object(w_, m.custom);
        w_.end_object();
    }

    void molecule(const MoleculeInput& m, const Path& p) {
        w_.begin_object();
        w_.key("natoms");
        w_.unsigned_int(m.natoms);
        w_.key("symbols");
        texts(m.symbols);
        w_.key("atomic_numbers");
        w_.begin_array();
        // atomic_numbers are uint32 and charge is int32; both widen into the writer's 64-bit
        // calls.
        for (const auto z : m.atomic_numbers) {
            w_.element();
            w_.unsigned_int(z);
        }
        w_.end_array();
        w_.key("coordinates");
        fixed_list(m.coordinates, p.at("coordinates"));
        w_.key("charge");
        w_.signed_int(m.charge);
        w_.key("multiplicity");
        w_.unsigned_int(m.multiplicity);
        w_.key("symmetry");
        optional_text(m.symmetry);
        w_.end_object();
    }

    void basis(const BasisSetData& b, const Path& p) {
        w_.begin_object();
        w_.key("ao_basis");
        w_.string(b.ao_basis);
        w_.key("n_ao");
        w_.unsigned_int(b.n_ao);
        w_.key("aux_basis");
        w_.string(b.aux_basis);
        w_.key("n_aux");
        w_.unsigned_int(b.n_aux);
        w_.key("functions");
        // none becomes null, an empty list []. Floats inside a function are refused under paths
        // such as basis.functions[2].exponents[0].
        if (!b.functions) {
            w_.null();
        } else {
            const Path fp = p.at("functions");
            w_.begin_array();
            for (std::size_t k = 0; k < b.functions->size(); ++k) {
                const BasisFunction& f = (*b.functions)[k];
                const Path ep = fp.at(k);
                w_.element();
                w_.begin_object();
                w_.key("center");
                w_.unsigned_int(f.center);
                w_.key("angular_momentum");
                w_.unsigned_int(f.angular_momentum);
                w_.key("exponents");
                numbers(f.exponents, ep.at("exponents"));
                w_.key("coefficients");
                numbers(f.coefficients, ep.at("coefficients"));
                w_.end_object();
            }
            w_.end_array();
        }
        w_.end_object();
    }

    void parameters(const CalculationParams& c, const Path& p) {
        w_.begin_object();
        w_.key("calculation_type");
        // The kind is written as its bare name; read_calculation_type also accepts the one-member
        // object form.
        w_.string(calculation_type_name(c.calculation_type));
        w_.key("gw_params");
        if (c.gw_params) {
            const GWParams& g = *c.gw_params;
            w_.begin_object();
            w_.key("starting_point");
            w_.string(g.starting_point);
            w_.key("n_states");
            w_.unsigned_int(g.n_states);
            w_.key("contour_deformation");
            w_.boolean(g.contour_deformation);
            w_.key("analytic_continuation");
            w_.boolean(g.analytic_continuation);
            w_.key("linearization");
            w_.string(g.linearization);
            w_.key("max_iter");
            w_.unsigned_int(g.max_iter);
            w_.end_object();
        } else {
            w_.null();
        }
        w_.key("bse_params");
        if (c.bse_params) {
            const BSEParams& b = *c.bse_params;
            w_.begin_object();
            w_.key("tda");
            w_.boolean(b.tda);
            w_.key("n_excitations");
            w_.unsigned_int(b.n_excitations);
            w_.key("triplets");
            w_.boolean(b.triplets);
            w_.key("kernel");
            w_.string(b.kernel);
            w_.end_object();
        } else {
            w_.null();
        }
        // Paths are built only for groups that hold required floats. omega_max is optional and
        // cannot be refused.
        const Path cp = p.at("convergence");
        w_.key("convergence");
        w_.begin_object();
        w_.key("energy_tol");
        required(c.convergence.energy_tol, cp.at("energy_tol"));
        w_.key("density_tol");
        required(c.convergence.density_tol, cp.at("density_tol"));
        w_.key("max_iterations");
        w_.unsigned_int(c.convergence.max_iterations);
        w_.key("use_diis");
        w_.boolean(c.convergence.use_diis);
        w_.key("diis_space");
        w_.unsigned_int(c.convergence.diis_space);
        w_.end_object();
        const Path fp = p.at("frequency");
        w_.key("frequency");
        w_.begin_object();
        w_.key("grid_type");
        w_.string(c.frequency.grid_type);
        w_.key("n_points");
        w_.unsigned_int(c.frequency.n_points);
        w_.key("omega_max");
        optional_number(c.frequency.omega_max);
        w_.key("eta");
        required(c.frequency.eta, fp.at("eta"));
        w_.end_object();
        w_.end_object();
    }

    void results(const CalculationResults& r, const Path& p) {
        w_.begin_object();
        w_.key("reference");
        {
            const Path rp = p.at("reference");
            const ReferenceResults& ref = r.reference;
            w_.begin_object();
            w_.key("energy");
            required(ref.energy, rp.at("energy"));
            w_.key("orbital_energies");
            numbers(ref.orbital_energies, rp.at("orbital_energies"));
            w_.key("occupations");
            numbers(ref.occupations, rp.at("occupations"));
            w_.key("homo");
            w_.unsigned_int(ref.homo);
            w_.key("lumo");
            w_.unsigned_int(ref.lumo);
            w_.key("mo_coefficients");
            rows(ref.mo_coefficients, rp.at("mo_coefficients"));
            w_.end_object();
        }
        w_.key("gw");
        if (r.gw)
            gw(*r.gw, p.at("gw"));
        else
            w_.null();
        w_.key("bse");
        if (r.bse)
            bse(*r.bse, p.at("bse"));
        else
            w_.null();
        w_.key("timings");
        {
            const Path tp = p.at("timings");
            w_.begin_object();
            w_.key("total_time");
            required(r.timings.total_time, tp.at("total_time"));
            w_.key("components");
            const Path cp = tp.at("components");
            w_.begin_object();
            // The map iterates in ascending key order, which keeps the components object
            // reproducible. Each value is required and is refused under its quoted key.
            for (const auto& [k, v] : r.timings.components) {
                w_.key(k);
                required(v, cp.at_key(k));
            }
            w_.end_object();
            w_.key("peak_memory");
            optional_number(r.timings.peak_memory);
            w_.end_object();
        }
        w_.key("convergence_history");
        {
            const Path hp = p.at("convergence_history");
            w_.begin_array();
            // Each step becomes an object with all five members; its four floats are refused under
            // paths such as results.convergence_history[7].time.
            for (std::size_t k = 0; k < r.convergence_history.size(); ++k) {
                const ConvergenceStep& s = r.convergence_history[k];
                const Path sp = hp.at(k);
                w_.element();
                w_.begin_object();
                w_.key("iteration");
                w_.unsigned_int(s.iteration);
                w_.key("energy_change");
                required(s.energy_change, sp.at("energy_change"));
                w_.key("density_change");
                required(s.density_change, sp.at("density_change"));
                w_.key("max_residual");
                required(s.max_residual, sp.at("max_residual"));
                w_.key("time");
                required(s.time, sp.at("time"));
                w_.end_object();
            }
            w_.end_array();
        }
        w_.end_object();
    }

    void gw(const GWResults& g, const Path& p) {
        w_.begin_object();
        w_.key("qp_energies");
        numbers(g.qp_energies, p.at("qp_energies"));
        w_.key("z_factors");
        numbers(g.z_factors, p.at("z_factors"));
        w_.key("self_energy");
        if (g.self_energy) {
            const SelfEnergyData& s = *g.self_energy;
            const Path sp = p.at("self_energy");
            w_.begin_object();
            w_.key("sigma_x");
            numbers(s.sigma_x, sp.at("sigma_x"));
            w_.key("sigma_c_real");
            numbers(s.sigma_c_real, sp.at("sigma_c_real"));
            w_.key("sigma_c_imag");
            numbers(s.sigma_c_imag, sp.at("sigma_c_imag"));
            w_.key("matrix_elements");
            // Each row is a list of [real, imaginary] pairs written with fixed_list<2>, so a bad
            // value reads as ...matrix_elements[row][pair][0 or 1].
            if (s.matrix_elements) {
                const Path mp = sp.at("matrix_elements");
                w_.begin_array();
                for (std::size_t k = 0; k < s.matrix_elements->size(); ++k) {
                    w_.element();
                    fixed_list((*s.matrix_elements)[k], mp.at(k));
                }
                w_.end_array();
            } else {
                w_.null();
            }
            w_.end_object();
        } else {
            w_.null();
        }
        w_.key("spectral_functions");
        rows(g.spectral_functions, p.at("spectral_functions"));
        w_.key("converged");
        w_.boolean(g.converged);
        w_.key("iterations");
        w_.unsigned_int(g.iterations);
        w_.end_object();
    }

    void bse(const BSEResults& b, const Path& p) {
        w_.begin_object();
        w_.key("excitation_energies");
        numbers(b.excitation_energies, p.at("excitation_energies"));
        w_.key("oscillator_strengths");
        numbers(b.oscillator_strengths, p.at("oscillator_strengths"));
        w_.key("dipole_moments");
        fixed_list(b.dipole_moments, p.at("dipole_moments"));
        w_.key("wavefunctions");
        if (b.wavefunctions) {
            const Path wp = p.at("wavefunctions");
            w_.begin_array();
            for (std::size_t k = 0; k < b.wavefunctions->size(); ++k) {
                const ExcitonWavefunction& x = (*b.wavefunctions)[k];
                const Path xp = wp.at(k);
                w_.element();
                w_.begin_object();
                w_.key("index");
                w_.unsigned_int(x.index);
                w_.key("configurations");
                const Path cp = xp.at("configurations");
                w_.begin_array();
                for (std::size_t c = 0; c < x.configurations.size(); ++c) {
                    // A configuration becomes the three-element array [i, a, weight]. Only the
                    // weight can be refused, under ...configurations[c][2]; std::size_t{2} matches
                    // the index overload of at exactly.
                    const auto& [i, a, weight] = x.configurations[c];
                    w_.element();
                    w_.begin_array();
                    w_.element();
                    w_.unsigned_int(i);
                    w_.element();
                    w_.unsigned_int(a);
                    w_.element();
                    required(weight, cp.at(c).at(std::size_t{2}));
                    w_.end_array();
                }
                w_.end_array();
                w_.key("participation_ratio");
                required(x.participation_ratio, xp.at("participation_ratio"));
                w_.key("binding_energy");
                required(x.binding_energy, xp.at("binding_energy"));
                w_.end_object();
            }
            w_.end_array();
        } else {
            w_.null();
        }
        w_.key("absorption_spectrum");
        // omega and absorption are required lists. The two epsilon lists may be null, but when
        // present their elements are still refused if non-finite.
        if (b.absorption_spectrum) {
            const SpectrumData& s = *b.absorption_spectrum;
            const Path sp = p.at("absorption_spectrum");
            w_.begin_object();
            w_.key("omega");
            numbers(s.omega, sp.at("omega"));
            w_.key("absorption");
            numbers(s.absorption, sp.at("absorption"));
            w_.key("epsilon_real");
            optional_numbers(s.epsilon_real, sp.at("epsilon_real"));
            w_.key("epsilon_imag");
            optional_numbers(s.epsilon_imag, sp.at("epsilon_imag"));
            w_.end_object();
        } else {
            w_.null();
        }
        w_.end_object();
    }

    // Receives every write in order; the Serializer holds no other state.
    json::Writer w_;
};

// ============================================================================ reading

using json::Reader;
using json::StructInfo;

// Mask bit for the field at position k of a StructInfo table.
constexpr std::uint32_t bit(int k) { return 1u << k; }

// Field names of each struct in declaration order. A name's position is the index the matching
// switch below maps to a member, so each table and its switch must list fields in the same order.
const char* const kTavrelFields[] = {"metadata", "molecule", "basis", "parameters", "results"};
const char* const kMetadataFields[] = {"tavrel_version", "timestamp", "user",        "hostname",
                                       "git_commit",     "uuid",      "parent_uuid", "custom"};
const char* const kMoleculeFields[] = {"natoms", "symbols",      "atomic_numbers", "coordinates",
                                       "charge", "multiplicity", "symmetry"};
const char* const kBasisFields[] = {"ao_basis", "n_ao", "aux_basis", "n_aux", "functions"};
const char* const kBasisFunctionFields[] = {"center", "angular_momentum", "exponents", "coefficients"};
const char* const kParamsFields[] = {"calculation_type", "gw_params", "bse_params", "convergence", "frequency"};
const char* const kGWParamsFields[] = {"starting_point", "n_states",      "contour_deformation",
                                       "analytic_continuation", "linearization", "max_iter"};
const char* const kBSEParamsFields[] = {"tda", "n_excitations", "triplets", "kernel"};
const char* const kConvergenceFields[] = {"energy_tol", "density_tol", "max_iterations", "use_diis", "diis_space"};
const char* const kFrequencyFields[] = {"grid_type", "n_points", "omega_max", "eta"};
const char* const kResultsFields[] = {"reference", "gw", "bse", "timings", "convergence_history"};
const char* const kReferenceFields[] = {"energy", "orbital_energies", "occupations",
                                        "homo",   "lumo",             "mo_coefficients"};
const char* const kGWResultsFields[] = {"qp_energies",        "z_factors", "self_energy",
                                        "spectral_functions", "converged", "iterations"};
const char* const kSelfEnergyFields[] = {"sigma_x", "sigma_c_real", "sigma_c_imag", "matrix_elements"};
const char* const kBSEResultsFields[] = {"excitation_energies", "oscillator_strengths", "dipole_moments",
                                         "wavefunctions", "absorption_spectrum"};
const char* const kExcitonFields[] = {"index", "configurations", "participation_ratio", "binding_energy"};
const char* const kSpectrumFields[] = {"omega", "absorption", "epsilon_real", "epsilon_imag"};
const char* const kTimingFields[] = {"total_time", "components", "peak_memory"};
const char* const kStepFields[] = {"iteration", "energy_change", "density_change", "max_residual", "time"};

// Each StructInfo takes the struct name, its field table, the table's length and a mask. The
// length must equal the table's size. In every table here the mask has a bit exactly at the
// positions of std::optional members, for example 2, 3, 4 and 6 of Metadata for user, hostname,
// git_commit and parent_uuid.
const StructInfo kTavrelInfo{"TavrelData", kTavrelFields, 5, 0};
const StructInfo kMetadataInfo{"Metadata", kMetadataFields, 8, bit(2) | bit(3) | bit(4) | bit(6)};
const StructInfo kMoleculeInfo{"MoleculeInput", kMoleculeFields, 7, bit(6)};
const StructInfo kBasisInfo{"BasisSetData", kBasisFields, 5, bit(4)};
const StructInfo kBasisFunctionInfo{"BasisFunction", kBasisFunctionFields, 4, 0};
const StructInfo kParamsInfo{"CalculationParams", kParamsFields, 5, bit(1) | bit(2)};
const StructInfo kGWParamsInfo{"GWParams", kGWParamsFields, 6, 0};
const StructInfo kBSEParamsInfo{"BSEParams", kBSEParamsFields, 4, 0};
const StructInfo kConvergenceInfo{"ConvergenceParams", kConvergenceFields, 5, 0};
const StructInfo kFrequencyInfo{"FrequencyParams", kFrequencyFields, 4, bit(2)};
const StructInfo kResultsInfo{"CalculationResults", kResultsFields, 5, bit(1) | bit(2)};
const StructInfo kReferenceInfo{"ReferenceResults", kReferenceFields, 6, bit(5)};
const StructInfo kGWResultsInfo{"GWResults", kGWResultsFields, 6, bit(2) | bit(3)};
const StructInfo kSelfEnergyInfo{"SelfEnergyData", kSelfEnergyFields, 4, bit(3)};
const StructInfo kBSEResultsInfo{"BSEResults", kBSEResultsFields, 5, bit(3) | bit(4)};
const StructInfo kExcitonInfo{"ExcitonWavefunction", kExcitonFields, 4, 0};
const StructInfo kSpectrumInfo{"SpectrumData", kSpectrumFields, 4, bit(2) | bit(3)};
const StructInfo kTimingInfo{"TimingInfo", kTimingFields, 3, bit(2)};
const StructInfo kStepInfo{"ConvergenceStep", kStepFields, 5, 0};

// Any number of floats, including none, each read with read_f64.
std::vector<double> read_numbers(Reader& r) {
    std::vector<double> v;
    r.read_seq("a sequence", [&] { v.push_back(r.read_f64()); });
    return v;
}

// null gives none; otherwise the array is read as read_numbers reads it.
std::optional<std::vector<double>> read_optional_numbers(Reader& r) {
    return r.read_optional([&] { return read_numbers(r); });
}

// null gives none; otherwise a list of float lists, with rows allowed to differ in length.
std::optional<std::vector<std::vector<double>>> read_rows(Reader& r) {
    return r.read_optional([&] {
        std::vector<std::vector<double>> rows;
        r.read_seq("a sequence", [&] { rows.push_back(read_numbers(r)); });
        return rows;
    });
}

// Exactly N floats. expected names the required shape in the failure message, for example "an
// array of length 3".
template <std::size_t N>
std::array<double, N> read_fixed_numbers(Reader& r, const char* expected) {
    std::array<double, N> v{};
    r.read_fixed(expected, N, [&](std::size_t k) { v[k] = r.read_f64(); });
    return v;
}

template <std::size_t N>
std::vector<std::array<double, N>> read_fixed_list(Reader& r, const char* expected) {
    std::vector<std::array<double, N>> v;
    r.read_seq("a sequence", [&] { v.push_back(read_fixed_numbers<N>(r, expected)); });
    return v;
}

std::optional<std::string> read_optional_text(Reader& r) {
    return r.read_optional([&] { return r.read_string(); });
}

std::optional<double> read_optional_f64(Reader& r) {
    return r.read_optional([&] { return r.read_f64(); });
}

// The string is taken first and parsed afterwards, so a malformed date fails as a meaning error
// carrying parse_timestamp's message. fail_meaning must not return, since the catch branch yields
// no UtcTime.
UtcTime read_timestamp(Reader& r) {
    return r.fixed([&] {
        const std::string text = r.read_string("an RFC 3339 formatted date and time string");
        try {
            return parse_timestamp(text);
        } catch (const IoFailure& e) {
            Reader::fail_meaning(e.message());
        }
    });
}

CalculationType read_variant_name(Reader& r) {
    return r.fixed([&] {
        const std::string text = r.read_string("variant identifier");
        // Exact, case-sensitive match against the five names in kTypeNames.
        const auto t = calculation_type_from_name(text);
        if (!t)
            Reader::fail_meaning("unknown variant `" + text +
                                 "`, expected one of `G0W0`, `EvGW`, `ScGW`, `BSE`, `GWBSE`");
        return *t;
    });
}

// The kind's name as a string, or an object whose one member is the name with the value null.
CalculationType read_calculation_type(Reader& r) {
    // Peeks at the first non-whitespace character to pick the form: a quote means the bare name,
    // an opening brace the object form, and end of text or anything else is refused.
    const auto p = r.parse_whitespace();
    if (!p) r.fail_peek("EOF while parsing a value");
    if (*p == '"') return read_variant_name(r);
    if (*p != '{') r.fail_peek("expected value");
    // eat consumes the brace just peeked. The member's name is read as the variant name, then the
    // colon and a unit value.
    r.enter();
    r.eat();
    const CalculationType t = read_variant_name(r);
    r.parse_object_colon();
    r.read_unit();
    r.leave();
    // Only one member is allowed: after the unit value, anything but '}' (including a comma) is
    // refused, as is end of text.
    const auto q = r.parse_whitespace();
    if (!q) r.fail("EOF while parsing an object");
    if (*q != '}') r.fail("expected value");
    r.eat();
    return t;
}

Metadata read_metadata(Reader& r) {
    Metadata m;
    // The switch maps each kMetadataFields index to its member; the default branch is the last
    // field, custom.
    r.read_struct(kMetadataInfo, [&](std::size_t k) {
        switch (k) {
            case 0: m.tavrel_version = r.read_string(); break;
            case 1: m.timestamp = read_timestamp(r); break;
            case 2: m.user = read_optional_text(r); break;
            case 3: m.hostname = read_optional_text(r); break;
            case 4: m.git_commit = read_optional_text(r); break;
            case 5: m.uuid = r.read_string(); break;
            case 6: m.parent_uuid = read_optional_text(r); break;
            default: {
                std::map<std::string, JsonValue> custom;
                // Values keep their JSON kind through read_any. The map is filled locally and
                // moved in at the end, and insert_or_assign keeps the last value if a key arrives
                // twice.
                r.read_map("a map", [&](std::string key) {
                    JsonValue v = r.read_any();
                    custom.insert_or_assign(std::move(key), std::move(v));
                });
                m.custom = std::move(custom);
            }
        }
    });
    return m;
}

MoleculeInput read_molecule(Reader& r) {
    MoleculeInput m;
    r.read_struct(kMoleculeInfo, [&](std::size_t k) {
        switch (k) {
            case 0: m.natoms = r.read_usize(); break;
            case 1: {
                std::vector<std::string> symbols;
                r.read_seq("a sequence", [&] { symbols.push_back(r.read_string()); });
                m.symbols = std::move(symbols);
                break;
            }
            case 2: {
                std::vector<std::uint32_t> z;
                r.read_seq("a sequence", [&] { z.push_back(r.read_u32()); });
                m.atomic_numbers = std::move(z);
                break;
            }
            // Every coordinate must be an array of exactly three floats.
            case 3: m.coordinates = read_fixed_list<3>(r, "an array of length 3"); break;
            case 4: m.charge = r.read_i32(); break;
            case 5: m.multiplicity = r.read_u32(); break;
            default: m.symmetry = read_optional_text(r);
        }
    });
    return m;
}

BasisFunction read_basis_function(Reader& r) {
    BasisFunction f;
    r.read_struct(kBasisFunctionInfo, [&](std::size_t k) {
        switch (k) {
            case 0: f.center = r.read_usize(); break;
            case 1: f.angular_momentum = r.read_u32(); break;
            case 2: f.exponents = read_numbers(r); break;
            default: f.coefficients = read_numbers(r);
        }
    });
    return f;
}

BasisSetData read_basis(Reader& r) {
    BasisSetData b;
    r.read_struct(kBasisInfo, [&](std::size_t k) {
        switch (k) {
            case 0: b.ao_basis = r.read_string(); break;
            case 1: b.n_ao = r.read_usize(); break;
            case 2: b.aux_basis = r.read_string(); break;
            case 3: b.n_aux = r.read_usize(); break;
            default:
                // null gives none; otherwise an array read element by element as BasisFunction
                // objects.
                b.functions = r.read_optional([&] {
                    std::vector<BasisFunction> fs;
                    r.read_seq("a sequence", [&] { fs.push_back(read_basis_function(r)); });
                    return fs;
                });
        }
    });
    return b;
}

GWParams read_gw_params(Reader& r) {
    GWParams g;
    r.read_struct(kGWParamsInfo, [&](std::size_t k) {
        switch (k) {
            case 0: g.starting_point = r.read_string(); break;
            case 1: g.n_states = r.read_usize(); break;
            case 2: g.contour_deformation = r.read_bool(); break;
            case 3: g.analytic_continuation = r.read_bool(); break;
            case 4: g.linearization = r.read_string(); break;
            default: g.max_iter = r.read_usize();
        }
    });
    return g;
}

BSEParams read_bse_params(Reader& r) {
    BSEParams b;
    r.read_struct(kBSEParamsInfo, [&](std::size_t k) {
        switch (k) {
            case 0: b.tda = r.read_bool(); break;
            case 1: b.n_excitations = r.read_usize(); break;
            case 2: b.triplets = r.read_bool(); break;
            default: b.kernel = r.read_string();
        }
    });
    return b;
}

CalculationParams read_params(Reader& r) {
    CalculationParams c;
    r.read_struct(kParamsInfo, [&](std::size_t k) {
        switch (k) {
            case 0: c.calculation_type = read_calculation_type(r); break;
            // gw_params and bse_params take null as none. convergence and frequency are not
            // optional and are read inline through their own tables.
            case 1: c.gw_params = r.read_optional([&] { return read_gw_params(r); }); break;
            case 2: c.bse_params = r.read_optional([&] { return read_bse_params(r); }); break;
            case 3:
                r.read_struct(kConvergenceInfo, [&](std::size_t f) {
                    auto& v = c.convergence;
                    switch (f) {
                        case 0: v.energy_tol = r.read_f64(); break;
                        case 1: v.density_tol = r.read_f64(); break;
                        case 2: v.max_iterations = r.read_usize(); break;
                        case 3: v.use_diis = r.read_bool(); break;
                        default: v.diis_space = r.read_usize();
                    }
                });
                break;
            default:
                r.read_struct(kFrequencyInfo, [&](std::size_t f) {
                    auto& v = c.frequency;
                    switch (f) {
                        case 0: v.grid_type = r.read_string(); break;
                        case 1: v.n_points = r.read_usize(); break;
                        // omega_max is the only optional float in these groups; null reads back as
                        // none, matching what optional_number writes.
                        case 2: v.omega_max = read_optional_f64(r); break;
                        default: v.eta = r.read_f64();
                    }
                });
        }
    });
    return c;
}

ReferenceResults read_reference(Reader& r) {
    ReferenceResults v;
    r.read_struct(kReferenceInfo, [&](std::size_t k) {
        switch (k) {
            case 0: v.energy = r.read_f64(); break;
            case 1: v.orbital_energies = read_numbers(r); break;
            case 2: v.occupations = read_numbers(r); break;
            case 3: v.homo = r.read_usize(); break;
            case 4: v.lumo = r.read_usize(); break;
            default: v.mo_coefficients = read_rows(r);
        }
    });
    return v;
}

SelfEnergyData read_self_energy(Reader& r) {
    SelfEnergyData v;
    r.read_struct(kSelfEnergyInfo, [&](std::size_t k) {
        switch (k) {
            case 0: v.sigma_x = read_numbers(r); break;
            case 1: v.sigma_c_real = read_numbers(r); break;
            case 2: v.sigma_c_imag = read_numbers(r); break;
            default:
                // Rows of pairs, each pair an array of exactly two floats, real then imaginary.
                v.matrix_elements = r.read_optional([&] {
                    std::vector<std::vector<std::array<double, 2>>> rows;
                    r.read_seq("a sequence", [&] { rows.push_back(read_fixed_list<2>(r, "an array of length 2")); });
                    return rows;
                });
        }
    });
    return v;
}

GWResults read_gw_results(Reader& r) {
    GWResults v;
    r.read_struct(kGWResultsInfo, [&](std::size_t k) {
        switch (k) {
            case 0: v.qp_energies = read_numbers(r); break;
            case 1: v.z_factors = read_numbers(r); break;
            case 2: v.self_energy = r.read_optional([&] { return read_self_energy(r); }); break;
            case 3: v.spectral_functions = read_rows(r); break;
            case 4: v.converged = r.read_bool(); break;
            default: v.iterations = r.read_usize();
        }
    });
    return v;
}

ExcitonWavefunction read_exciton(Reader& r) {
    ExcitonWavefunction v;
    r.read_struct(kExcitonInfo, [&](std::size_t k) {
        switch (k) {
            case 0: v.index = r.read_usize(); break;
            case 1: {
                std::vector<std::tuple<std::uint64_t, std::uint64_t, double>> configs;
                r.read_seq("a sequence", [&] {
                    std::tuple<std::uint64_t, std::uint64_t, double> c{};
                    // Exactly three items: two unsigned indices, then the float weight, in the
                    // order the Serializer writes them.
                    r.read_fixed("a tuple of size 3", 3, [&](std::size_t m) {
                        if (m == 0)
                            std::get<0>(c) = r.read_usize();
                        else if (m == 1)
                            std::get<1>(c) = r.read_usize();
                        else
                            std::get<2>(c) = r.read_f64();
                    });
                    configs.push_back(c);
                });
                v.configurations = std::move(configs);
                break;
            }
            case 2: v.participation_ratio = r.read_f64(); break;
            default: v.binding_energy = r.read_f64();
        }
    });
    return v;
}

SpectrumData read_spectrum(Reader& r) {
    SpectrumData v;
    r.read_struct(kSpectrumInfo, [&](std::size_t k) {
        switch (k) {
            case 0: v.omega = read_numbers(r); break;
            case 1: v.absorption = read_numbers(r); break;
            case 2: v.epsilon_real = read_optional_numbers(r); break;
            default: v.epsilon_imag = read_optional_numbers(r);
        }
    });
    return v;
}

BSEResults read_bse_results(Reader& r) {
    BSEResults v;
    r.read_struct(kBSEResultsInfo, [&](std::size_t k) {
        switch (k) {
            case 0: v.excitation_energies = read_numbers(r); break;
            case 1: v.oscillator_strengths = read_numbers(r); break;
            case 2: v.dipole_moments = read_fixed_list<3>(r, "an array of length 3"); break;
            case 3:
                v.wavefunctions = r.read_optional([&] {
                    std::vector<ExcitonWavefunction> ws;
                    r.read_seq("a sequence", [&] { ws.push_back(read_exciton(r)); });
                    return ws;
                });
                break;
            // The spectrum's own epsilon lists are read through read_optional_numbers, so null
            // works at both levels.
            default: v.absorption_spectrum = r.read_optional([&] { return read_spectrum(r); });
        }
    });
    return v;
}

TimingInfo read_timings(Reader& r) {
    TimingInfo v;
    r.read_struct(kTimingInfo, [&](std::size_t k) {
        switch (k) {
            case 0: v.total_time = r.read_f64(); break;
            case 1: {
                std::map<std::string, double> components;
                // Keys are the component names; a repeated key keeps its last value.
                r.read_map("a map", [&](std::string key) {
                    const double x = r.read_f64();
                    components.insert_or_assign(std::move(key), x);
                });
                v.components = std::move(components);
                break;
            }
            default: v.peak_memory = read_optional_f64(r);
        }
    });
    return v;
}

std::vector<ConvergenceStep> read_history(Reader& r) {
    std::vector<ConvergenceStep> steps;
    // Each element is a full ConvergenceStep object read through kStepInfo and appended in file
    // order.
    r.read_seq("a sequence", [&] {
        ConvergenceStep s;
        r.read_struct(kStepInfo, [&](std::size_t k) {
            switch (k) {
                case 0: s.iteration = r.read_usize(); break;
                case 1: s.energy_change = r.read_f64(); break;
                case 2: s.density_change = r.read_f64(); break;
                case 3: s.max_residual = r.read_f64(); break;
                default: s.time = r.read_f64();
            }
        });
        steps.push_back(s);
    });
    return steps;
}

CalculationResults read_results(Reader& r) {
    CalculationResults v;
    r.read_struct(kResultsInfo, [&](std::size_t k) {
        switch (k) {
            case 0: v.reference = read_reference(r); break;
            case 1: v.gw = r.read_optional([&] { return read_gw_results(r); }); break;
            case 2: v.bse = r.read_optional([&] { return read_bse_results(r); }); break;
            case 3: v.timings = read_timings(r); break;
            default: v.convergence_history = read_history(r);
        }
    });
    return v;
}

TavrelData read_document(Reader& r) {
    TavrelData d;
    r.read_struct(kTavrelInfo, [&](std::size_t k) {
        switch (k) {
            case 0: d.metadata = read_metadata(r); break;
            case 1: d.molecule = read_molecule(r); break;
            case 2: d.basis = read_basis(r); break;
            case 3: d.parameters = read_params(r); break;
            default: d.results = read_results(r);
        }
    });
    // Runs only after the whole top-level object has been read, so whatever follows its closing
    // brace goes to the reader's end check.
    r.end();
    return d;
}

// ============================================================================ files

// A failure of a JSON file: its message is the reason, which follows the caller's prefix ("Failed to
// write JSON: Is a directory (os error 21)"); its cause names the file (`named`, a `file_failure`:
// "cannot read file `p`: Is a directory (os error 21)"), kept above the reason's own causes.
IoFailure json_file_failure(const IoFailure& named) {
    // cause() is dereferenced without a check, so every caller must pass a failure that has a
    // cause.
    return IoFailure(named.cause()->message(), named);
}

// Wraps reason in a file_failure for path and then promotes the reason's message, as the overload
// above does.
IoFailure json_file_failure(const char* doing, const std::string& path, const IoFailure& reason) {
    return json_file_failure(file_failure(doing, path, reason));
}

std::string read_whole_file(const std::string& path) {
    // Only a regular file is read, checked on the open descriptor: a FIFO would block for ever and a
    // device never end.
    const RegularFile file(path);
    // An open failure is named after the file. A path that opens but is not a regular file is
    // refused naming the path itself, outside the json_file_failure wrapping.
    if (file.error() != 0) throw json_file_failure("read", path, IoFailure(os_error_text(file.error())));
    if (file.other_kind() != nullptr) throw IoFailure("`" + path + "` is a " + file.other_kind() + ", not a regular file");
    // Nothing larger than this machine's memory can be held; a stream that keeps growing past it
    // (a device file, say) is refused like a reservation that cannot be made.
    const std::uint64_t limit = memory::machine_bytes();
    std::string text;
    try {
        // st_size only sizes the reservation and the early refusal. The loop still reads to end of
        // file, so a file that grows is read in full, within the limit.
        if (const auto size = file.status().st_size; size > 0) {
            // A size above the machine's memory throws bad_alloc, which the catch below turns into
            // the same "out of memory" failure as a reservation that cannot be made.
            if (static_cast<std::uint64_t>(size) > limit) throw std::bad_alloc();
            text.reserve(static_cast<std::size_t>(size));
        }
        // Reads in 64 KiB chunks from the descriptor RegularFile checked, so the file checked is
        // the file read.
        char chunk[1 << 16];
        for (;;) {
            const ssize_t n = ::read(file.fd(), chunk, sizeof chunk);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw json_file_failure("read", path, IoFailure(os_error_text(errno)));
            }
            if (n == 0) break;
            // When set, the hook sees each chunk before it is appended, together with the offset
            // it will land at (text.size() before the append).
            if (read_seams::copied != nullptr)
                read_seams::copied(file.fd(), text.size(), reinterpret_cast<unsigned char*>(chunk),
                                   static_cast<std::size_t>(n));
            // Checked on every chunk, so text never grows past the memory limit even when st_size
            // was 0 or too small.
            if (text.size() + static_cast<std::size_t>(n) > limit) throw std::bad_alloc();
            text.append(chunk, static_cast<std::size_t>(n));
        }
    } catch (const std::bad_alloc&) {
        throw json_file_failure("read", path, IoFailure("out of memory"));
    } catch (const std::length_error&) {
        throw json_file_failure("read", path, IoFailure("out of memory"));
    }
    // Runs after the last chunk, with the version recorded at open, so the check covers the whole
    // read.
    check_unchanged(file.fd(), file.version(), path);
    return text;
}

}  // namespace

std::string serialize_data_json(const TavrelData& record) {
    std::string out;
    // A small first reservation; the string grows as the writer appends.
    out.reserve(128);
    Serializer(out).record(record);
    return out;
}

TavrelData deserialize_data_json(std::string_view text) {
    // The reader works on text; bytes that are not UTF-8 are refused as the file reader refuses them.
    if (!valid_utf8(text)) throw IoFailure("stream did not contain valid UTF-8");
    Reader r(text);
    try {
        return read_document(r);
    } catch (const json::ReadError& e) {
        // A ReadError may carry a position; without one the reader's current index is used.
        // position_suffix turns it into text appended to the message.
        throw IoFailure(e.message + r.position_suffix(e.at.value_or(r.index())));
    }
}

// Reads only a calculation kind, in either form read_calculation_type accepts, then calls end() as
// read_document does.
CalculationType parse_calculation_type_json(std::string_view text) {
    Reader r(text);
    try {
        const CalculationType t = read_calculation_type(r);
        r.end();
        return t;
    } catch (const json::ReadError& e) {
        throw IoFailure(e.message + r.position_suffix(e.at.value_or(r.index())));
    }
}

void write_record_json(const std::string& path, const TavrelData& record) {
    // The record is serialized before any file is created, so a non-finite required value or an
    // out-of-range timestamp is refused with the target untouched.
    check_path(path);
    const std::string text = serialize_data_json(record);
    // A target that is no regular file is refused naming the path itself; other failures name it in
    // their cause.
    try {
        // The optional lets construction happen inside the create step, so each failure is
        // labelled by the step that was under way.
        std::optional<ReplacementFile> file;
        replacement_step("create", path, [&] { file.emplace(path); });
        replacement_step("write", path, [&] { file->write(text); });
        replacement_step("replace", path, [&] { file->commit(); });
    } catch (const NotRegularTarget&) {
        throw;
    } catch (const IoFailure& named) {
        // Rewraps so the message is the reason and the cause names the file.
        throw json_file_failure(named);
    }
}

TavrelData read_record_json(const std::string& path) {
    check_path(path);
    // read_whole_file already names the file in its failures, so the call stays outside the try.
    const std::string text = read_whole_file(path);
    // What the text holds is refused naming the file in the cause, as a failure to read it is.
    try {
        // Refusals of the content, whether invalid UTF-8 or a read error turned into IoFailure by
        // deserialize_data_json, get the file named in their cause.
        if (!valid_utf8(text)) throw IoFailure("stream did not contain valid UTF-8");
        return deserialize_data_json(text);
    } catch (const IoFailure& e) {
        throw json_file_failure("read", path, e);
    }
}

}  // namespace tavrel::io
