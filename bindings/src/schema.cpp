// tavrel.TavrelData: one calculation record behind Python methods. The constructor builds the inputs from
// three dictionaries and stamps fresh provenance; getters report the record as new dictionaries, lists
// and arrays; setters replace parts of the results; to_json / from_json write and read the record's
// JSON file. The object keeps no reference to anything it was given and hands out nothing it holds.
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/common/arrays.hpp"
#include "bindings/common/instance.hpp"
#include "bindings/src/entries.hpp"
#include "common/memory.hpp"
#include "io/error.hpp"
#include "io/hdf5_io.hpp"
#include "io/record.hpp"
#include "io/record_json.hpp"

namespace tavrel::bind {

namespace {

// The Python class name, used both to register the class and to name it in the self checks of the
// methods and of array_cache.
constexpr const char* kClassName = "TavrelData";

// The C++ payload of each Python instance: the record itself and the borrow flag that getters hold
// shared and setters hold exclusively while they run.
struct PyTavrelData {
    io::TavrelData record;
    BorrowFlag borrow;
};

// ---- conversions -----------------------------------------------------------------------------------

// A row of `coordinates`: a list of exactly three floats (x, y, z).
struct CoordinateRow {
    using type = std::array<double, 3>;
    static type convert(py::handle h) {
        // PyList_Check also accepts list subclasses; a tuple or other sequence is refused with a
        // ConversionTypeError, and a list of any length other than three with ValueError.
        if (!PyList_Check(h.ptr())) throw ConversionTypeError{"'" + type_name(h) + "' object cannot be converted to 'list'"};
        if (PyList_GET_SIZE(h.ptr()) != 3) raise_value_error("Coordinates must be 3D");
        // Strong references first: converting an item runs caller code, which may change the list.
        py::object items[3];
        for (Py_ssize_t k = 0; k < 3; ++k) items[k] = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(h.ptr(), k));
        type out{};
        // Items are converted in order x, y, z, so the first one that is not a float decides the
        // error.
        for (std::size_t k = 0; k < 3; ++k) out[k] = F64::convert(items[k]);
        return out;
    }
};

// A dipole vector: any sequence of length 3 whose items convert as floats.
struct DipoleVector {
    using type = std::array<double, 3>;
    static type convert(py::handle h) {
        // Unlike a coordinate row, any object with the sequence protocol passes here, so a tuple
        // works as well as a list.
        if (!PySequence_Check(h.ptr()))
            throw ConversionTypeError{"'" + type_name(h) + "' object cannot be converted to 'Sequence'"};
        const Py_ssize_t n = PySequence_Size(h.ptr());
        // PySequence_Size returns -1 with a Python error set when the length cannot be taken; that
        // error is rethrown as is.
        if (n < 0) throw py::error_already_set();
        // For example a sequence of four numbers fails here with "expected a sequence of length 3
        // (got 4)" before any item is read.
        if (n != 3) raise_value_error("expected a sequence of length 3 (got " + std::to_string(n) + ")");
        type out{};
        for (Py_ssize_t k = 0; k < 3; ++k) {
            // PySequence_GetItem returns a new reference, so it is stolen; a null result means the
            // item lookup raised, and that error propagates.
            py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(h.ptr(), k));
            if (!item) throw py::error_already_set();
            out[static_cast<std::size_t>(k)] = F64::convert(item);
        }
        return out;
    }
};

// The keys of one dictionary argument, read one at a time (every value read is held for the call).
class Keys {
public:
    // what_ is the text "argument '<name>'" handed to each conversion so that conversion errors
    // name the dictionary argument, e.g. "argument 'molecule_dict'".
    Keys(py::dict d, const char* argument) : reader_(std::move(d)), what_(std::string("argument '") + argument + "'") {}

    // Returns the value for key, or a null handle when absent, with no conversion; callers test
    // the handle before use.
    py::handle get(const char* key) { return reader_.get(key); }

    // KeyError "Missing '<key>' key" when absent; the conversion's own error when it does not convert.
    template <class C>
    typename C::type required(const char* key) {
        py::handle h = reader_.get(key);
        if (!h) raise_key_error(std::string("Missing '") + key + "' key");
        return convert_value_in<C>(h, what_.c_str());
    }

    // The value when the key is present and converts; none otherwise, without an exception. Only
    // interruptions (exceptions outside Exception, such as KeyboardInterrupt) pass.
    template <class C>
    std::optional<typename C::type> lenient(const char* key) {
        py::handle h = reader_.get(key);
        if (!h) return std::nullopt;
        // Both a ConversionTypeError and any Python error derived from Exception, such as the
        // ValueError from a wrong list length, make the value absent.
        try {
            return C::convert(h);
        } catch (const ConversionTypeError&) {
            return std::nullopt;
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_Exception)) return std::nullopt;
            throw;
        }
    }

private:
    DictReader reader_;
    std::string what_;
};

// ---- the constructor -------------------------------------------------------------------------------

io::MoleculeInput molecule_from(Keys& d) {
    // Keys are read in this fixed order, so when several are wrong the error is the one for the
    // first: natoms, symbols, atomic_numbers, coordinates, charge, multiplicity.
    io::MoleculeInput m;
    m.natoms = d.required<U64>("natoms");
    m.symbols = d.required<Seq<Utf8>>("symbols");
    m.atomic_numbers = d.required<Seq<U32>>("atomic_numbers");
    m.coordinates = d.required<List<CoordinateRow>>("coordinates");
    m.charge = d.required<I32>("charge");
    m.multiplicity = d.required<U32>("multiplicity");
    // symmetry is the only optional field: absent or not a string, it is left empty rather than
    // raising.
    m.symmetry = d.lenient<Utf8>("symmetry");
    return m;
}

io::BasisSetData basis_from(Keys& d) {
    io::BasisSetData b;
    // All four basis fields are required; the first missing or non-converting key in this order
    // raises.
    b.ao_basis = d.required<Utf8>("ao_basis");
    b.n_ao = d.required<U64>("n_ao");
    b.aux_basis = d.required<Utf8>("aux_basis");
    b.n_aux = d.required<U64>("n_aux");
    return b;
}

io::CalculationParams params_from(Keys& d) {
    io::CalculationParams p;
    // calculation_type is read and resolved first, so an unknown name raises ValueError "Unknown
    // calculation type: <name>" before the nested dictionaries are looked at.
    const std::string type = d.required<Utf8>("calculation_type");
    const auto kind = io::calculation_type_from_name(type);
    if (!kind) raise_value_error("Unknown calculation type: " + type);
    p.calculation_type = *kind;

    {
        // The nested dictionaries are wrapped with the name params_dict, so an error inside
        // convergence or frequency still reports the outer argument.
        Keys c(d.required<Dict>("convergence"), "params_dict");
        io::ConvergenceParams& v = p.convergence;
        v.energy_tol = c.required<F64>("energy_tol");
        v.density_tol = c.required<F64>("density_tol");
        v.max_iterations = c.required<U64>("max_iterations");
        // use_diis falls back to false and diis_space to 8 both when the key is missing and when
        // its value does not convert.
        v.use_diis = c.lenient<Bool>("use_diis").value_or(false);
        v.diis_space = c.lenient<U64>("diis_space").value_or(8);
    }
    {
        Keys f(d.required<Dict>("frequency"), "params_dict");
        io::FrequencyParams& v = p.frequency;
        v.grid_type = f.required<Utf8>("grid_type");
        v.n_points = f.required<U64>("n_points");
        // omega_max is the only optional frequency field; when absent it stays empty and later
        // appears as null in get_parameters.
        v.omega_max = f.lenient<F64>("omega_max");
        v.eta = f.required<F64>("eta");
    }
    // The optional settings: made only from a dictionary; a value that does not convert keeps its default.
    if (py::handle h = d.get("gw_params"); h && PyDict_Check(h.ptr())) {
        Keys g(py::reinterpret_borrow<py::dict>(h), "params_dict");
        io::GWParams v;
        if (auto x = g.lenient<Utf8>("starting_point")) v.starting_point = std::move(*x);
        if (auto x = g.lenient<U64>("n_states")) v.n_states = *x;
        if (auto x = g.lenient<Bool>("contour_deformation")) v.contour_deformation = *x;
        if (auto x = g.lenient<Bool>("analytic_continuation")) v.analytic_continuation = *x;
        if (auto x = g.lenient<Utf8>("linearization")) v.linearization = std::move(*x);
        if (auto x = g.lenient<U64>("max_iter")) v.max_iter = *x;
        p.gw_params = std::move(v);
    }
    // bse_params follows the same rule as gw_params: only a dict sets it.
    if (py::handle h = d.get("bse_params"); h && PyDict_Check(h.ptr())) {
        Keys b(py::reinterpret_borrow<py::dict>(h), "params_dict");
        io::BSEParams v;
        if (auto x = b.lenient<Bool>("tda")) v.tda = *x;
        if (auto x = b.lenient<U64>("n_excitations")) v.n_excitations = *x;
        if (auto x = b.lenient<Bool>("triplets")) v.triplets = *x;
        if (auto x = b.lenient<Utf8>("kernel")) v.kernel = std::move(*x);
        p.bse_params = std::move(v);
    }
    return p;
}

PyTavrelData data_new(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"TavrelData.__new__", {"molecule_dict", "basis_dict", "params_dict"}, 3};
    // All three arguments must be dicts and are converted completely, molecule then basis then
    // params, before the record is created, so a bad params_dict fails without touching the clock
    // or random source.
    auto [molecule_dict, basis_dict, params_dict] = parse<Dict, Dict, Dict>(spec, args, kwargs);
    Keys mol(molecule_dict, "molecule_dict"), basis(basis_dict, "basis_dict"), params(params_dict, "params_dict");
    io::MoleculeInput m = molecule_from(mol);
    io::BasisSetData b = basis_from(basis);
    io::CalculationParams p = params_from(params);
    try {
        return PyTavrelData{io::create_record(std::move(m), std::move(b), std::move(p)), {}};
    } catch (const io::IoFailure& e) {  // the clock or the random source failed
        raise_runtime_error(e.message());
    }
}

// ---- results to Python -----------------------------------------------------------------------------

py::str text(const std::string& s) {
    // A null error handler means strict decoding, so bytes that are not valid UTF-8 raise
    // UnicodeDecodeError instead of being replaced.
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

py::list float_list(const std::vector<double>& v) {
    // The list is sized up front and each slot is filled by index, so its length always equals the
    // vector's.
    py::list out(v.size());
    for (std::size_t k = 0; k < v.size(); ++k) out[k] = py::float_(v[k]);
    return out;
}

py::list vector_list(const std::vector<std::array<double, 3>>& v) {
    py::list out(v.size());
    for (std::size_t k = 0; k < v.size(); ++k) {
        // Each 3-vector becomes its own new list [x, y, z]; e.g. one dipole (0.0, 0.0, 1.5) gives
        // [[0.0, 0.0, 1.5]].
        py::list row(3);
        for (std::size_t j = 0; j < 3; ++j) row[j] = py::float_(v[k][j]);
        out[k] = row;
    }
    return out;
}

// The parameters as a JSON value: objects keyed by field name (held in ascending byte order of the
// keys), non-finite numbers and absent values null.
io::JsonValue json_number(double x) { return std::isfinite(x) ? io::JsonValue{x} : io::JsonValue{}; }
io::JsonValue json_size(std::uint64_t x) { return io::JsonValue{x}; }
io::JsonValue json_text(const std::string& s) { return io::JsonValue{s}; }
io::JsonValue json_flag(bool b) { return io::JsonValue{b}; }

io::JsonValue parameters_json(const io::CalculationParams& p) {
    // Because the object keeps its keys in ascending byte order, the top-level keys come out as
    // bse_params, calculation_type, convergence, frequency, gw_params whatever the order of
    // assignment here.
    io::JsonValue::Object top;
    top["calculation_type"] = json_text(io::calculation_type_name(p.calculation_type));
    // The key is first set to null and replaced only when the optional block is present, so
    // gw_params and bse_params are always in the output.
    top["gw_params"] = io::JsonValue{};
    if (p.gw_params) {
        const io::GWParams& g = *p.gw_params;
        top["gw_params"] = io::JsonValue{io::JsonValue::Object{
            {"starting_point", json_text(g.starting_point)},
            {"n_states", json_size(g.n_states)},
            {"contour_deformation", json_flag(g.contour_deformation)},
            {"analytic_continuation", json_flag(g.analytic_continuation)},
            {"linearization", json_text(g.linearization)},
            {"max_iter", json_size(g.max_iter)},
        }};
    }
    top["bse_params"] = io::JsonValue{};
    if (p.bse_params) {
        const io::BSEParams& b = *p.bse_params;
        top["bse_params"] = io::JsonValue{io::JsonValue::Object{
            {"tda", json_flag(b.tda)},
            {"n_excitations", json_size(b.n_excitations)},
            {"triplets", json_flag(b.triplets)},
            {"kernel", json_text(b.kernel)},
        }};
    }
    const io::ConvergenceParams& c = p.convergence;
    top["convergence"] = io::JsonValue{io::JsonValue::Object{
        {"energy_tol", json_number(c.energy_tol)},
        {"density_tol", json_number(c.density_tol)},
        {"max_iterations", json_size(c.max_iterations)},
        {"use_diis", json_flag(c.use_diis)},
        {"diis_space", json_size(c.diis_space)},
    }};
    const io::FrequencyParams& f = p.frequency;
    top["frequency"] = io::JsonValue{io::JsonValue::Object{
        {"grid_type", json_text(f.grid_type)},
        {"n_points", json_size(f.n_points)},
        {"omega_max", f.omega_max ? json_number(*f.omega_max) : io::JsonValue{}},
        {"eta", json_number(f.eta)},
    }};
    return io::JsonValue{std::move(top)};
}

// JSON value to Python: integers from 2^63 on become floats; objects keep the map's key order.
py::object json_to_python(const io::JsonValue& v) {
    // Each variant alternative is tried in turn; arrays and objects recurse, so the nesting of the
    // result follows the value.
    if (std::holds_alternative<std::monostate>(v.value)) return py::none();
    if (const bool* b = std::get_if<bool>(&v.value)) return py::bool_(*b);
    // For example 2^64 - 1 comes back as the float 18446744073709551616.0, since the double
    // nearest it is 2^64; smaller values stay exact Python integers.
    if (const std::uint64_t* u = std::get_if<std::uint64_t>(&v.value))
        return *u >= (std::uint64_t{1} << 63) ? py::object(py::float_(static_cast<double>(*u))) : py::object(py::int_(*u));
    if (const std::int64_t* i = std::get_if<std::int64_t>(&v.value)) return py::int_(*i);
    if (const double* x = std::get_if<double>(&v.value)) return py::float_(*x);
    if (const std::string* s = std::get_if<std::string>(&v.value)) return text(*s);
    if (const auto* a = std::get_if<io::JsonValue::Array>(&v.value)) {
        py::list out(a->size());
        for (std::size_t k = 0; k < a->size(); ++k) out[k] = json_to_python((*a)[k]);
        return out;
    }
    // Reaching here means the value holds an object; keys are decoded strictly as UTF-8 like every
    // other string.
    py::dict out;
    for (const auto& [key, value] : std::get<io::JsonValue::Object>(v.value)) out[text(key)] = json_to_python(value);
    return out;
}

// ---- methods ---------------------------------------------------------------------------------------

py::object get_metadata(PyTavrelData& self, const py::args& args, const py::kwargs& kwargs) {
    no_args("TavrelData.get_metadata", args, kwargs);
    // The shared hold lasts until the method returns, covering every read of the record.
    SharedBorrow hold(self.borrow);
    const io::Metadata& m = self.record.metadata;
    std::string timestamp;
    try {
        // The timestamp is formatted before any dict entry is made, so a failure raises
        // RuntimeError with the formatter's message and no partial dictionary.
        timestamp = io::format_timestamp(m.timestamp, false);
    } catch (const io::IoFailure& e) {
        raise_runtime_error(e.message());
    }
    py::dict d;
    d["tavrel_version"] = text(m.tavrel_version);
    d["timestamp"] = text(timestamp);
    d["uuid"] = text(m.uuid);
    // The four optional fields appear as keys only when set; an absent one is missing from the
    // dictionary, not None.
    if (m.user) d["user"] = text(*m.user);
    if (m.hostname) d["hostname"] = text(*m.hostname);
    if (m.git_commit) d["git_commit"] = text(*m.git_commit);
    if (m.parent_uuid) d["parent_uuid"] = text(*m.parent_uuid);
    return d;
}

py::object get_molecule(PyTavrelData& self, const py::args& args, const py::kwargs& kwargs) {
    no_args("TavrelData.get_molecule", args, kwargs);
    SharedBorrow hold(self.borrow);
    const io::MoleculeInput& m = self.record.molecule;
    // Fresh lists are built on every call, so changing the returned dictionary never changes the
    // record.
    py::list symbols(m.symbols.size()), numbers(m.atomic_numbers.size());
    for (std::size_t k = 0; k < m.symbols.size(); ++k) symbols[k] = text(m.symbols[k]);
    for (std::size_t k = 0; k < m.atomic_numbers.size(); ++k) numbers[k] = py::int_(m.atomic_numbers[k]);
    py::dict d;
    d["natoms"] = py::int_(m.natoms);
    d["symbols"] = symbols;
    d["atomic_numbers"] = numbers;
    d["coordinates"] = vector_list(m.coordinates);
    d["charge"] = py::int_(m.charge);
    d["multiplicity"] = py::int_(m.multiplicity);
    // symmetry is present as a key only when the record has one.
    if (m.symmetry) d["symmetry"] = text(*m.symmetry);
    return d;
}

py::object get_basis(PyTavrelData& self, const py::args& args, const py::kwargs& kwargs) {
    no_args("TavrelData.get_basis", args, kwargs);
    SharedBorrow hold(self.borrow);
    const io::BasisSetData& b = self.record.basis;
    py::dict d;
    d["ao_basis"] = text(b.ao_basis);
    d["n_ao"] = py::int_(b.n_ao);
    d["aux_basis"] = text(b.aux_basis);
    d["n_aux"] = py::int_(b.n_aux);
    return d;
}

py::object get_parameters(PyTavrelData& self, const py::args& args, const py::kwargs& kwargs) {
    no_args("TavrelData.get_parameters", args, kwargs);
    SharedBorrow hold(self.borrow);
    // The parameters go through the same JSON value that orders keys and nulls non-finite numbers,
    // so e.g. an energy_tol of NaN reads back as None.
    return json_to_python(parameters_json(self.record.parameters));
}

py::object get_results(PyTavrelData& self, const py::args& args, const py::kwargs& kwargs) {
    no_args("TavrelData.get_results", args, kwargs);
    SharedBorrow hold(self.borrow);
    const io::CalculationResults& r = self.record.results;
    // reference is always present; the gw and bse keys appear only after their results are set,
    // and timings carries peak_memory only when known.
    py::dict d;
    py::dict ref;
    ref["energy"] = py::float_(r.reference.energy);
    ref["orbital_energies"] = float_list(r.reference.orbital_energies);
    ref["occupations"] = float_list(r.reference.occupations);
    ref["homo"] = py::int_(r.reference.homo);
    ref["lumo"] = py::int_(r.reference.lumo);
    d["reference"] = ref;
    if (r.gw) {
        py::dict gw;
        gw["qp_energies"] = float_list(r.gw->qp_energies);
        gw["z_factors"] = float_list(r.gw->z_factors);
        gw["converged"] = py::bool_(r.gw->converged);
        gw["iterations"] = py::int_(r.gw->iterations);
        d["gw"] = gw;
    }
    if (r.bse) {
        py::dict bse;
        bse["excitation_energies"] = float_list(r.bse->excitation_energies);
        bse["oscillator_strengths"] = float_list(r.bse->oscillator_strengths);
        bse["dipole_moments"] = vector_list(r.bse->dipole_moments);
        d["bse"] = bse;
    }
    py::dict timings;
    timings["total_time"] = py::float_(r.timings.total_time);
    if (r.timings.peak_memory) timings["peak_memory"] = py::float_(*r.timings.peak_memory);
    d["timings"] = timings;
    return d;
}

py::object get_mo_data_as_numpy(PyTavrelData& self, const py::args& args, const py::kwargs& kwargs) {
    no_args("TavrelData.get_mo_data_as_numpy", args, kwargs);
    SharedBorrow hold(self.borrow);
    const io::ReferenceResults& ref = self.record.results.reference;
    py::dict d;
    // Each vector is copied before conversion, so the arrays returned never share memory with the
    // record and later setter calls do not change them.
    d["mo_energy"] = to_numpy(std::vector<double>(ref.orbital_energies));
    d["mo_occ"] = to_numpy(std::vector<double>(ref.occupations));
    d["homo"] = py::int_(ref.homo);
    d["lumo"] = py::int_(ref.lumo);
    return d;
}

// The setters hold the object exclusively from before their arguments are converted (caller code that
// runs during the conversion and calls back into the object is refused) and replace the results only
// once every argument has converted.
py::object set_reference_results(PyTavrelData& self, const py::args& args, const py::kwargs& kwargs) {
    ExclusiveBorrow hold(self.borrow);
    static const ArgSpec spec{"TavrelData.set_reference_results",
                              {"energy", "orbital_energies", "occupations", "homo", "lumo"}, 5};
    auto [energy, orbital_energies, occupations, homo, lumo] =
        parse<F64, Seq<F64>, Seq<F64>, U64, U64>(spec, args, kwargs);
    // Fields are assigned only after parse has returned every value, so a bad lumo leaves energy
    // and the orbital arrays as they were.
    io::ReferenceResults& ref = self.record.results.reference;
    ref.energy = energy;
    ref.orbital_energies = std::move(orbital_energies);
    ref.occupations = std::move(occupations);
    ref.homo = homo;
    ref.lumo = lumo;
    return py::none();
}

py::object set_gw_results(PyTavrelData& self, const py::args& args, const py::kwargs& kwargs) {
    ExclusiveBorrow hold(self.borrow);
    static const ArgSpec spec{"TavrelData.set_gw_results", {"qp_energies", "z_factors", "converged", "iterations"}, 4};
    auto [qp_energies, z_factors, converged, iterations] = parse<Seq<F64>, Seq<F64>, Bool, U64>(spec, args, kwargs);
    io::GWResults gw;
    gw.qp_energies = std::move(qp_energies);
    gw.z_factors = std::move(z_factors);
    gw.converged = converged;
    gw.iterations = iterations;
    // The whole GW block is replaced, so fields from an earlier set_gw_results call never survive.
    self.record.results.gw = std::move(gw);
    return py::none();
}

py::object set_bse_results(PyTavrelData& self, const py::args& args, const py::kwargs& kwargs) {
    ExclusiveBorrow hold(self.borrow);
    static const ArgSpec spec{"TavrelData.set_bse_results",
                              {"excitation_energies", "oscillator_strengths", "dipole_moments"}, 3};
    // Each dipole must be a length-3 sequence of floats; one bad entry fails the whole call and
    // the old BSE results stay.
    auto [energies, strengths, dipoles] = parse<Seq<F64>, Seq<F64>, Seq<DipoleVector>>(spec, args, kwargs);
    io::BSEResults bse;
    bse.excitation_energies = std::move(energies);
    bse.oscillator_strengths = std::move(strengths);
    bse.dipole_moments = std::move(dipoles);
    self.record.results.bse = std::move(bse);
    return py::none();
}

py::object set_mo_data_from_numpy(PyTavrelData& self, const py::args& args, const py::kwargs& kwargs) {
    ExclusiveBorrow hold(self.borrow);
    static const ArgSpec spec{"TavrelData.set_mo_data_from_numpy", {"_mo_coeff", "mo_energy", "mo_occ"}, 3};
    // The coefficients are checked as a 2-D array and not read.
    auto [mo_coeff, mo_energy, mo_occ] = parse<ArrayF64<2>, ArrayF64<1>, ArrayF64<1>>(spec, args, kwargs);
    (void)mo_coeff;
    memory::Footprint need;
    // The footprint records sizeof(double) for each element of mo_energy and mo_occ, and require
    // is called before to_vector makes either copy.
    need.add(sizeof(double), {{"mo_energy", mo_energy.shape(0)}}).add(sizeof(double), {{"mo_occ", mo_occ.shape(0)}});
    need.require();
    std::vector<double> energies = mo_energy.to_vector(), occupations = mo_occ.to_vector();
    io::ReferenceResults& ref = self.record.results.reference;
    // Only the energies and occupations change; homo, lumo and energy keep their values.
    ref.orbital_energies = std::move(energies);
    ref.occupations = std::move(occupations);
    return py::none();
}

py::object to_json(PyTavrelData& self, const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"TavrelData.to_json", {"path"}, 1};
    // Unlike the setters, the path is converted before the object is held, and only a shared hold
    // covers the write.
    auto [path] = parse<Utf8>(spec, args, kwargs);
    SharedBorrow hold(self.borrow);
    with_file_prefix("Failed to write JSON: ", [&] { io::write_record_json(path, self.record); });
    return py::none();
}

py::object from_json(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"TavrelData.from_json", {"path"}, 1};
    auto [path] = parse<Utf8>(spec, args, kwargs);
    // No self is involved: the record is read into a new value, and a read failure leaves nothing
    // created.
    io::TavrelData record = with_file_prefix("Failed to read JSON: ", [&] { return io::read_record_json(path); });
    // The new instance gets the record by move and a default-constructed borrow flag.
    return py::cast(PyTavrelData{std::move(record), {}});
}

py::object to_hdf5(PyTavrelData& self, const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"TavrelData.to_hdf5", {"path"}, 1};
    auto [path] = parse<Utf8>(spec, args, kwargs);
    SharedBorrow hold(self.borrow);
    with_file_prefix("Failed to write HDF5: ", [&] { io::write_record_hdf5(path, self.record); });
    return py::none();
}

py::object from_hdf5(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"TavrelData.from_hdf5", {"path"}, 1};
    auto [path] = parse<Utf8>(spec, args, kwargs);
    io::TavrelData record = with_file_prefix("Failed to read HDF5: ", [&] { return io::read_record_hdf5(path); });
    return py::cast(PyTavrelData{std::move(record), {}});
}

// The instance methods are method descriptors of the type (not library functions), so that their
// "$self" text signatures read as in any extension type: `inspect.signature` of a bound method lists the
// parameters after self. Each entry checks `self` first (an object made by __new__ alone holds no
// record) and runs its body under the common guard.
using Body = py::object (*)(PyTavrelData&, const py::args&, const py::kwargs&);

template <Body B>
PyObject* method_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
    try {
        PyTavrelData& data = descriptor_self<PyTavrelData>(self, kClassName);
        const auto a = py::reinterpret_borrow<py::args>(args);
        // CPython may pass a null kwargs when the call has no keyword arguments; an empty kwargs
        // is used then.
        const py::kwargs k = kwargs ? py::reinterpret_borrow<py::kwargs>(kwargs) : py::kwargs();
        // release hands the new reference to CPython as the return value; returning nullptr with
        // an error set is the C API's way to signal failure.
        return guarded([&] { return B(data, a, k); }).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (...) {
        // Any other C++ exception is turned into a Python error by pybind11's registered
        // translators before nullptr is returned.
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

// A method of the file helpers: it reads nothing of the object, which is held shared around it.
template <const MethodDef* D>
py::object file_body(PyTavrelData& self, const py::args& args, const py::kwargs& kwargs) {
    SharedBorrow hold(self.borrow);
    // D->body receives only the call's arguments; self is not passed to it.
    return D->body(args, kwargs);
}

template <Body B>
PyMethodDef method_def(const char* name, const char* doc) {
    // The entry takes (self, args, kwargs), so it is cast to the PyCFunction field type through a
    // plain function pointer, and METH_VARARGS | METH_KEYWORDS tells CPython to call it with all
    // three.
    return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_entry<B>)),
                       METH_VARARGS | METH_KEYWORDS, doc};
}

template <const MethodDef* D>
PyMethodDef file_method_def() {
    return method_def<&file_body<D>>(D->name, D->doc);
}

constexpr const char* kClassDoc =
    "TavrelData(molecule_dict, basis_dict, params_dict)\n--\n\n"
    "Python-accessible Tavrel data container with optimized I/O";

py::handle make_class(py::module_& scope) {
    py::options options;
    // pybind11 then prepends no generated signature, leaving each docstring's own signature line
    // as the text signature; the option object restores the setting when make_class returns.
    options.disable_function_signatures();
    py::class_<PyTavrelData> cls(scope, kClassName, kClassDoc);
    cls.def(py::init([](const py::args& args, const py::kwargs& kwargs) {
                return guarded_value<PyTavrelData>([&] { return data_new(args, kwargs); });
            }),
            "__init__(self, molecule_dict, basis_dict, params_dict)\n--\n\n");
    // The method table, in its documented order; an empty entry takes the next static method.
    struct StaticMethod {
        const char* name;
        py::object (*body)(const py::args&, const py::kwargs&);
        const char* doc;
    };
    // statics must list the static methods in the order of the empty entries in methods, one for
    // each: the first empty entry takes from_json, the second from_hdf5.
    static const StaticMethod statics[] = {
        {"from_json", &from_json, "from_json(path)\n--\n\nLoad data from JSON file"},
        {"from_hdf5", &from_hdf5, "from_hdf5(path)\n--\n\nLoad data from HDF5 file"},
    };
    // The table is static because each descriptor made from it keeps a pointer to its PyMethodDef
    // for as long as the type lives.
    static PyMethodDef methods[] = {
        method_def<&to_json>("to_json", "to_json($self, path)\n--\n\nSave data to JSON file"),
        {},  // from_json
        method_def<&to_hdf5>("to_hdf5", "to_hdf5($self, path)\n--\n\nSave data to HDF5 file"),
        {},  // from_hdf5
        method_def<&get_metadata>("get_metadata", "get_metadata($self)\n--\n\nGet metadata as dictionary"),
        method_def<&get_molecule>("get_molecule", "get_molecule($self)\n--\n\nGet molecule information as dictionary"),
        method_def<&get_basis>("get_basis", "get_basis($self)\n--\n\nGet basis set information as dictionary"),
        method_def<&get_parameters>("get_parameters",
                                    "get_parameters($self)\n--\n\nGet calculation parameters as dictionary"),
        method_def<&get_results>("get_results", "get_results($self)\n--\n\nGet results as dictionary"),
        method_def<&set_reference_results>(
            "set_reference_results",
            "set_reference_results($self, energy, orbital_energies, occupations, homo, lumo)\n--\n\n"
            "Update reference results"),
        method_def<&set_gw_results>(
            "set_gw_results",
            "set_gw_results($self, qp_energies, z_factors, converged, iterations)\n--\n\nUpdate GW results"),
        method_def<&set_bse_results>(
            "set_bse_results",
            "set_bse_results($self, excitation_energies, oscillator_strengths, dipole_moments)\n--\n\n"
            "Update BSE results"),
        file_method_def<&kSaveArrayToHdf5Method>(),
        file_method_def<&kLoadArrayFromHdf5Method>(),
        method_def<&set_mo_data_from_numpy>(
            "set_mo_data_from_numpy",
            "set_mo_data_from_numpy($self, _mo_coeff, mo_energy, mo_occ)\n--\n\n"
            "Set orbital coefficients from NumPy arrays (zero-copy)\n\n"
            "Args:\n"
            "    mo_coeff: MO coefficients as NumPy array (n_ao, n_mo)\n"
            "    mo_energy: MO energies as NumPy array (n_mo,)\n"
            "    mo_occ: MO occupations as NumPy array (n_mo,)"),
        method_def<&get_mo_data_as_numpy>(
            "get_mo_data_as_numpy",
            "get_mo_data_as_numpy($self)\n--\n\n"
            "Get orbital data as NumPy arrays (zero-copy views when possible)\n\n"
            "Returns:\n"
            "    Dictionary with 'mo_energy' and 'mo_occ' as NumPy arrays"),
        file_method_def<&kSaveDfTensorsMethod>(),
        file_method_def<&kLoadDfTensorsMethod>(),
    };
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    const StaticMethod* next_static = statics;
    for (PyMethodDef& def : methods) {
        // An empty entry has a null ml_name; it becomes a static method through pybind11 and
        // advances next_static.
        if (def.ml_name == nullptr) {
            const auto body = next_static->body;
            cls.def_static(
                next_static->name,
                [body](const py::args& args, const py::kwargs& kwargs) {
                    return guarded([&] { return body(args, kwargs); });
                },
                next_static->doc);
            ++next_static;
            continue;
        }
        // PyDescr_NewMethod returns a new reference to a method descriptor bound to this type,
        // which setattr installs under the entry's name.
        py::object descr = py::reinterpret_steal<py::object>(PyDescr_NewMethod(type, &def));
        if (!descr) throw py::error_already_set();
        py::setattr(cls, def.ml_name, descr);
    }
    // The reserved array cache: no operation fills it.
    cls.def_property_readonly(
        "array_cache",
        [](py::handle self) {
            // self_value checks self and names array_cache in its error; the property then always
            // returns None under a shared hold.
            PyTavrelData& data = self_value<PyTavrelData>(self, kClassName, "array_cache");
            return guarded([&] {
                SharedBorrow hold(data.borrow);
                return py::object(py::none());
            });
        },
        "Cache for NumPy arrays to enable zero-copy transfers");
    return cls;
}

}  // namespace

py::handle tavrel_data_class(py::module_& scope) {
    static py::handle cache;
    // The builder runs make_class in the given module; cache is the static handle handed to
    // class_once with it.
    return class_once(kClassName, cache, [&] { return make_class(scope); });
}

}  // namespace tavrel::bind
