/*
 * Writes one record as an HDF5 file and reads it back, with the same group layout both ways:
 * `metadata`, `molecule`, `basis`, `parameters`, `results`. Writing starts with `prepare`, which
 * runs every range, text and shape check and builds the converted values; only then is an
 * `h5::Replacement` opened on the path, filled by `write_file` and committed. A record that fails
 * a check therefore never opens the target. Reading opens the file read-only and runs one reader
 * per group, in file order, inside `h5::whole_read`, then calls `h5::check_unchanged`. Required
 * values fail the read; optional texts and lists fall back to none or empty.
 */
#include "io/hdf5_io.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include "io/error.hpp"
#include "io/json_reader.hpp"
#include "io/json_writer.hpp"
#include "io/record_json.hpp"
#include "io/replace.hpp"
#include "io/timestamp_parse.hpp"

namespace tavrel::io {

namespace {

// Kept as uint64 so the record's unsigned sizes compare without casts; `checked_size` refuses
// anything above it.
constexpr std::uint64_t kInt32Max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
// Chunk length of one-dimensional vectors: a vector of 10 values gets one chunk of 10, one of 5000
// gets chunks of 1024.
constexpr std::uint64_t kVectorChunk = 1024;
// Rows per chunk of the coordinates dataset; each chunk holds full rows of 3.
constexpr std::uint64_t kCoordinateChunk = 256;

// ============================================================================ checks before writing

// The text the access layer gives a text holding a NUL character; the writer refuses such a text before
// the file exists.
void check_text(std::string_view text) {
    if (text.find('\0') != std::string_view::npos)
        throw IoFailure("string error: variable length string with internal null");
}

// An absent text passes; only a present one is searched for NUL.
void check_optional_text(const std::optional<std::string>& text) {
    if (text) check_text(*text);
}

// A size stored as int32.
std::int32_t checked_size(std::uint64_t value, const char* field) {
    // The field name only labels the message: 2147483647 passes, 2147483648 for `natoms` throws
    // "natoms overflow".
    if (value > kInt32Max) throw IoFailure(std::string(field) + " overflow");
    return static_cast<std::int32_t>(value);
}

// The builder of a float64 array dataset with the record file's settings.
h5::DatasetBuilder array_builder(std::vector<std::uint64_t> extents, const ArraySettings& settings) {
    h5::DatasetBuilder builder(h5::Element::Float64, std::move(extents));
    // The chunk shape comes from the settings unchanged; callers give one that fits the extents.
    builder.chunk(settings.chunk);
    if (settings.shuffle) builder.shuffle();
    // Deflate is set on every array dataset with the settings' level; shuffle and fletcher32 only
    // when the settings ask for them.
    builder.deflate(settings.deflate_level);
    if (settings.fletcher32) builder.fletcher32();
    return builder;
}

template <std::size_t N>
std::vector<double> flatten(const std::vector<std::array<double, N>>& rows) {
    std::vector<double> flat;
    flat.reserve(rows.size() * N);
    for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
    return flat;
}

// Gives `min(n, 1024)`, so a short vector is one chunk; `write_vector` never calls it with zero.
std::vector<std::uint64_t> vector_chunk(std::size_t n) { return {std::min<std::uint64_t>(n, kVectorChunk)}; }

// The coordinates [natoms, 3]: chunked with the array settings; without atoms, an empty contiguous dataset,
// as no chunk shape fits a zero extent.
h5::DatasetBuilder coordinates_builder(std::uint64_t natoms) {
    if (natoms == 0) return h5::DatasetBuilder(h5::Element::Float64, {0, 3});
    // A chunk is `min(natoms, 256)` rows by 3: 1000 atoms give chunks of [256, 3], 10 atoms one
    // chunk of [10, 3].
    return array_builder({natoms, 3}, ArraySettings{{std::min<std::uint64_t>(natoms, kCoordinateChunk), 3}});
}

// Everything the writer stores that is not taken from the record as it is: the built texts, the sizes
// after their range checks, the converted and flattened lists. Building it runs every check the write
// could fail, in the order of the file, so that a refused record never touches the file.
struct Prepared {
    std::string timestamp;
    std::string custom;  // empty: no attribute
    // Sizes after `checked_size`, ready to store as int32.
    std::int32_t natoms = 0, multiplicity = 0;
    // The symbols joined by commas by `join_symbols`.
    std::string symbols;
    std::vector<std::int32_t> atomic_numbers;
    // The coordinate rows flattened, 3 values per atom.
    std::vector<double> coordinates;
    std::int32_t n_ao = 0, n_aux = 0;
    // The type name as a JSON string, quotes included, as `read_parameters` parses it back.
    std::string calculation_type;
    std::int32_t max_iterations = 0, n_points = 0;
};

// Builds the count part of the symbol-count message: (1, 2) gives "1 element symbol for 2 atoms".
std::string symbols_text(std::size_t n, std::uint64_t natoms) {
    return std::to_string(n) + (n == 1 ? " element symbol" : " element symbols") + " for " + std::to_string(natoms) +
           (natoms == 1 ? " atom" : " atoms");
}

std::string join_symbols(const std::vector<std::string>& symbols) {
    // The reader splits the text at every comma and reads the empty text as no symbols.
    for (const auto& s : symbols)
        if (s.find(',') != std::string::npos) throw IoFailure("element symbol `" + s + "` contains a comma");
    // Only the lone empty symbol is ambiguous: two empty symbols join to "," and split back into
    // two.
    if (symbols.size() == 1 && symbols[0].empty())
        throw IoFailure("a single empty element symbol cannot be stored (it reads back as no symbols)");
    std::string joined;
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        if (i) joined += ',';
        joined += symbols[i];
    }
    // One NUL check on the joined text covers every symbol.
    check_text(joined);
    return joined;
}

// Only checks the fields stored as int32 and discards the values; `save_results_to_hdf5` runs it
// again for callers that write results on their own.
void check_results(const CalculationResults& results) {
    checked_size(results.reference.homo, "homo");
    checked_size(results.reference.lumo, "lumo");
    if (results.gw) checked_size(results.gw->iterations, "iterations");
}

Prepared prepare(const TavrelData& record) {
    Prepared p;
    const Metadata& m = record.metadata;
    check_text(m.tavrel_version);
    // Formatted here so that a timestamp that cannot be formatted fails before the file is opened.
    p.timestamp = format_timestamp(m.timestamp, false);
    check_optional_text(m.user);
    check_optional_text(m.hostname);
    check_optional_text(m.git_commit);
    check_text(m.uuid);
    check_optional_text(m.parent_uuid);
    // An empty map leaves `custom` empty; `write_file` also tests the map itself, so no attribute
    // is written.
    if (!m.custom.empty()) p.custom = compact_custom_json(m.custom);

    const MoleculeInput& mol = record.molecule;
    p.natoms = checked_size(mol.natoms, "natoms");
    p.multiplicity = checked_size(mol.multiplicity, "multiplicity");
    p.symbols = join_symbols(mol.symbols);
    p.atomic_numbers.reserve(mol.atomic_numbers.size());
    // Each number is range-checked before the count is compared, so an overflowing number is
    // reported before a count mismatch.
    for (const auto z : mol.atomic_numbers) {
        if (z > kInt32Max) throw IoFailure("atomic number overflow");
        p.atomic_numbers.push_back(static_cast<std::int32_t>(z));
    }
    // The atomic numbers dataset is created with extent natoms, so the list must be exactly that
    // long.
    if (mol.atomic_numbers.size() != mol.natoms)
        throw IoFailure("shape mismatch writing dataset `/molecule/atomic_numbers`: the dataset is [" +
                        std::to_string(mol.natoms) + "], the data [" + std::to_string(mol.atomic_numbers.size()) +
                        "]");
    p.coordinates = flatten(mol.coordinates);
    // Compares the flattened count with the dataset's extents, so coordinate rows that are not one
    // per atom fail here; with no atoms the [0, 3] dataset needs no values.
    coordinates_builder(mol.natoms).check("/molecule/coordinates", p.coordinates.size());
    // The reader refuses symbols that are not one per atom, as the lists above are.
    if (mol.symbols.size() != mol.natoms)
        throw IoFailure("the molecule has " + symbols_text(mol.symbols.size(), mol.natoms));
    check_optional_text(mol.symmetry);

    const BasisSetData& b = record.basis;
    check_text(b.ao_basis);
    p.n_ao = checked_size(b.n_ao, "n_ao");
    check_text(b.aux_basis);
    p.n_aux = checked_size(b.n_aux, "n_aux");

    const CalculationParams& c = record.parameters;
    // A type name X is stored as the text "X" with its quotes, a JSON string.
    p.calculation_type = std::string("\"") + calculation_type_name(c.calculation_type) + "\"";
    p.max_iterations = checked_size(c.convergence.max_iterations, "max_iterations");
    check_text(c.frequency.grid_type);
    p.n_points = checked_size(c.frequency.n_points, "n_points");

    // Results are checked last, as they are written last.
    check_results(record.results);
    return p;
}

// ============================================================================ writing

void write_vector(const h5::Location& group, std::string_view name, const std::vector<double>& values) {
    // An empty vector writes no dataset; `read_optional_list` reads a missing dataset as empty, so
    // the empty list reads back unchanged.
    if (values.empty()) return;
    write_array_dataset(group, name, values, {values.size()}, ArraySettings{vector_chunk(values.size())});
}

void write_int(const h5::Location& group, std::string_view name, std::int32_t value) {
    h5::write_scalar(group, name, value);
}

void write_optional_text(const h5::Object& obj, std::string_view name, const std::optional<std::string>& text) {
    if (text) h5::write_string_attribute(obj, name, *text);
}

// Groups are written in the order `prepare` checked them; each group handle lives only until the
// end of its block.
void write_file(h5::File& file, const TavrelData& record, const Prepared& p) {
    {
        const Metadata& m = record.metadata;
        const h5::Group g = h5::create_group(file, "metadata");
        h5::write_string_attribute(g, "tavrel_version", m.tavrel_version);
        h5::write_string_attribute(g, "timestamp", p.timestamp);
        write_optional_text(g, "user", m.user);
        write_optional_text(g, "hostname", m.hostname);
        write_optional_text(g, "git_commit", m.git_commit);
        h5::write_string_attribute(g, "uuid", m.uuid);
        write_optional_text(g, "parent_uuid", m.parent_uuid);
        // Tests the record's map, as `prepare` did, so `p.custom` is written exactly when it was
        // built.
        if (!m.custom.empty()) h5::write_string_attribute(g, "custom", p.custom);
    }
    {
        const MoleculeInput& mol = record.molecule;
        const h5::Group g = h5::create_group(file, "molecule");
        write_int(g, "natoms", p.natoms);
        write_int(g, "charge", mol.charge);
        write_int(g, "multiplicity", p.multiplicity);
        h5::write_string_attribute(g, "symbols", p.symbols);
        {
            // Extent natoms with a list `prepare` proved to be natoms long.
            const h5::Dataset ds = h5::DatasetBuilder(h5::Element::Int32, {mol.natoms}).create(g, "atomic_numbers");
            const std::uint64_t shape[1] = {p.atomic_numbers.size()};
            h5::write(ds, std::span<const std::int32_t>(p.atomic_numbers), shape);
        }
        // Values are the flattened rows, whose count `prepare` already checked against this
        // builder.
        h5::write(coordinates_builder(mol.natoms).create(g, "coordinates"), std::span<const double>(p.coordinates));
        write_optional_text(g, "symmetry", mol.symmetry);
    }
    {
        const BasisSetData& b = record.basis;
        const h5::Group g = h5::create_group(file, "basis");
        h5::write_string_attribute(g, "ao_basis", b.ao_basis);
        write_int(g, "n_ao", p.n_ao);
        h5::write_string_attribute(g, "aux_basis", b.aux_basis);
        write_int(g, "n_aux", p.n_aux);
    }
    {
        const CalculationParams& c = record.parameters;
        const h5::Group g = h5::create_group(file, "parameters");
        // The quoted JSON text from `prepare`.
        h5::write_string_attribute(g, "calculation_type", p.calculation_type);
        {
            const h5::Group conv = h5::create_group(g, "convergence");
            h5::write_scalar(conv, "energy_tol", c.convergence.energy_tol);
            h5::write_scalar(conv, "density_tol", c.convergence.density_tol);
            write_int(conv, "max_iterations", p.max_iterations);
        }
        {
            const h5::Group freq = h5::create_group(g, "frequency");
            h5::write_string_attribute(freq, "grid_type", c.frequency.grid_type);
            write_int(freq, "n_points", p.n_points);
            h5::write_scalar(freq, "eta", c.frequency.eta);
        }
    }
    // Adds the `results` group through the public writer, which checks the results again.
    save_results_to_hdf5(file, record.results);
}

// ============================================================================ reading

[[noreturn]] void not_utf8(const h5::Object& obj, std::string_view name) {
    throw IoFailure("attribute `" + std::string(name) + "` of `" + obj.path() + "` is not valid UTF-8");
}

// A required text: a missing or unreadable attribute fails in the access layer, invalid UTF-8
// fails here with the object's path.
std::string read_text(const h5::Object& obj, std::string_view name) {
    std::string text = h5::read_string_attribute(obj, name);
    if (!valid_utf8(text)) not_utf8(obj, name);
    return text;
}

// Missing, unreadable (not a text, a NUL inside it) or not UTF-8: none. Only the record's optional texts
// are read so (`user`, `hostname`, `git_commit`, `parent_uuid`, `custom`, `symmetry`): the file form lets
// the reader skip them.
std::optional<std::string> read_optional_text(const h5::Object& obj, std::string_view name) {
    try {
        if (!h5::has_attribute(obj, name)) return std::nullopt;
        std::string text = h5::read_string_attribute(obj, name);
        if (!valid_utf8(text)) return std::nullopt;
        return text;
    } catch (const IoFailure&) {
        return std::nullopt;
    }
}

// All values of a dataset as float64, whatever its rank; missing: empty. A dataset that is present but
// cannot be read fails the read with the access layer's text, which names it.
std::vector<double> read_optional_list(const h5::Location& group, std::string_view name) {
    // Values of any rank come back flattened in stored order; a missing dataset is the empty list.
    if (!h5::exists(group, name)) return {};
    const auto values = h5::read_float64(h5::open_dataset(group, name)).values;
    return std::vector<double>(values.begin(), values.end());
}

// Refuses negative values, as in -1 for `natoms` giving "Invalid natoms value"; results are at
// most 2147483647.
std::uint64_t read_count(const h5::Location& group, std::string_view name, const char* field) {
    const std::int32_t v = h5::read_int32_scalar(group, name);
    if (v < 0) throw IoFailure(std::string("Invalid ") + field + " value");
    return static_cast<std::uint64_t>(v);
}

// Any problem yields an empty map rather than a failure: invalid UTF-8, a text not starting with
// `{`, or a `json::ReadError` from the parse.
std::map<std::string, JsonValue> parse_custom(const std::string& text) {
    if (!valid_utf8(text)) return {};
    json::Reader r(text);
    try {
        const auto p = r.parse_whitespace();
        if (!p || *p != '{') return {};
        std::map<std::string, JsonValue> custom;
        r.read_map("a map", [&](std::string key) {
            JsonValue v = r.read_any();
            // A key given twice keeps its last value.
            custom.insert_or_assign(std::move(key), std::move(v));
        });
        r.end();
        return custom;
    } catch (const json::ReadError&) {
        return {};
    }
}

// Reads in the writer's order; `tavrel_version`, `timestamp` and `uuid` are required, the rest are
// optional.
Metadata read_metadata(const h5::File& file) {
    const h5::Group g = h5::open_group(file, "metadata");
    Metadata m;
    m.tavrel_version = read_text(g, "tavrel_version");
    // The timestamp text must follow the strict form; `parse_record_timestamp` wraps its failure.
    m.timestamp = parse_record_timestamp(read_text(g, "timestamp"));
    m.user = read_optional_text(g, "user");
    m.hostname = read_optional_text(g, "hostname");
    m.git_commit = read_optional_text(g, "git_commit");
    m.uuid = read_text(g, "uuid");
    m.parent_uuid = read_optional_text(g, "parent_uuid");
    if (const auto custom = read_optional_text(g, "custom")) m.custom = parse_custom(*custom);
    return m;
}

// Inverse of `join_symbols`: "" gives no symbols, "H,O" gives {"H","O"}, "," gives {"",""}, "H,"
// gives {"H",""}.
std::vector<std::string> split_symbols(const std::string& text) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
}

MoleculeInput read_molecule(const h5::File& file) {
    const h5::Group g = h5::open_group(file, "molecule");
    MoleculeInput mol;
    mol.natoms = read_count(g, "natoms", "natoms");
    mol.charge = h5::read_int32_scalar(g, "charge");
    mol.multiplicity = static_cast<std::uint32_t>(read_count(g, "multiplicity", "multiplicity"));
    // The symbol count is checked only at the end, after the atomic numbers and coordinates are
    // read.
    mol.symbols = split_symbols(read_text(g, "symbols"));
    {
        const auto numbers = h5::read_int32(h5::open_dataset(g, "atomic_numbers")).values;
        mol.atomic_numbers.reserve(numbers.size());
        for (const auto z : numbers) {
            // Negative numbers are refused; the rest fit uint32 without change.
            if (z < 0) throw IoFailure("Invalid atomic number");
            mol.atomic_numbers.push_back(static_cast<std::uint32_t>(z));
        }
    }
    {
        const auto values = h5::read_float64(h5::open_dataset(g, "coordinates")).values;
        const std::uint64_t need = 3 * mol.natoms;  // natoms < 2^31: no overflow
        // Extra values are ignored and fewer fail: 2 atoms need 6 values, so 7 values read as 2
        // rows and 5 values fail.
        if (values.size() < need)
            throw IoFailure("dataset `/molecule/coordinates` holds " + std::to_string(values.size()) +
                            " values, fewer than the " + std::to_string(need) + " of " + std::to_string(mol.natoms) +
                            " atoms");
        // Row i takes values 3i, 3i+1 and 3i+2, undoing the writer's row-major flattening.
        mol.coordinates.resize(mol.natoms);
        for (std::size_t i = 0; i < mol.natoms; ++i)
            mol.coordinates[i] = {values[3 * i], values[3 * i + 1], values[3 * i + 2]};
    }
    mol.symmetry = read_optional_text(g, "symmetry");
    // One symbol per atom, as there are one atomic number and one row of coordinates per atom.
    if (mol.symbols.size() != mol.natoms)
        throw IoFailure("attribute `symbols` of `/molecule` holds " + symbols_text(mol.symbols.size(), mol.natoms));
    return mol;
}

BasisSetData read_basis(const h5::File& file) {
    const h5::Group g = h5::open_group(file, "basis");
    BasisSetData b;
    b.ao_basis = read_text(g, "ao_basis");
    b.n_ao = read_count(g, "n_ao", "n_ao");
    b.aux_basis = read_text(g, "aux_basis");
    b.n_aux = read_count(g, "n_aux", "n_aux");
    return b;
}

CalculationParams read_parameters(const h5::File& file) {
    const h5::Group g = h5::open_group(file, "parameters");
    CalculationParams c;
    // A text the JSON reader refuses keeps the reader's message; its cause names the file and the attribute.
    const std::string type_text = h5::read_string_attribute(g, "calculation_type");
    try {
        // The attribute holds a JSON string, as `prepare` builds it with its quotes.
        c.calculation_type = parse_calculation_type_json(type_text);
    } catch (const IoFailure& e) {
        // The top message stays the parser's own; the file and the attribute appear only in the
        // cause.
        throw IoFailure(e.message(), file_failure("read", file.filename(),
                                                  IoFailure("attribute `calculation_type` of `/parameters`: " + e.message())));
    }
    {
        const h5::Group conv = h5::open_group(g, "convergence");
        c.convergence.energy_tol = h5::read_float64_scalar(conv, "energy_tol");
        c.convergence.density_tol = h5::read_float64_scalar(conv, "density_tol");
        c.convergence.max_iterations = read_count(conv, "max_iterations", "max_iterations");
    }
    {
        const h5::Group freq = h5::open_group(g, "frequency");
        c.frequency.grid_type = read_text(freq, "grid_type");
        c.frequency.n_points = read_count(freq, "n_points", "n_points");
        c.frequency.eta = h5::read_float64_scalar(freq, "eta");
    }
    return c;
}

// The group `name` of `parent`; none when it is missing, a failure when it is present but does not open
// as a group.
std::optional<h5::Group> open_optional_group(const h5::Location& parent, std::string_view name) {
    // Only a missing name yields none; a present name that is not a group fails in `open_group`.
    if (!h5::exists(parent, name)) return std::nullopt;
    return h5::open_group(parent, name);
}

// `reference` and `timings` are required; `gw` and `bse` are read only when their groups exist.
CalculationResults read_results(const h5::File& file) {
    const h5::Group g = h5::open_group(file, "results");
    CalculationResults r;
    {
        const h5::Group ref = h5::open_group(g, "reference");
        r.reference.energy = h5::read_float64_scalar(ref, "energy");
        r.reference.orbital_energies = read_optional_list(ref, "orbital_energies");
        r.reference.occupations = read_optional_list(ref, "occupations");
        // `homo` and `lumo` go through `read_count`, so negative values fail the read.
        r.reference.homo = read_count(ref, "homo", "homo");
        r.reference.lumo = read_count(ref, "lumo", "lumo");
    }
    if (const auto gw = open_optional_group(g, "gw")) r.gw = load_gw_results_hdf5(*gw);
    if (const auto bse = open_optional_group(g, "bse")) r.bse = load_bse_results_hdf5(*bse);
    {
        const h5::Group t = h5::open_group(g, "timings");
        r.timings.total_time = h5::read_float64_scalar(t, "total_time");
    }
    return r;
}

}  // namespace

// ============================================================================ public

std::string compact_custom_json(const std::map<std::string, JsonValue>& custom) {
    // The compact layout written here is what `parse_custom` reads back from the `custom`
    // attribute.
    std::string out;
    json::Writer w(out, json::Writer::Layout::Compact);
    json::write_object(w, custom);
    return out;
}

UtcTime parse_record_timestamp(std::string_view text) {
    // Any parse failure is rethrown under "Failed to parse timestamp" with the original as its
    // cause.
    try {
        return parse_timestamp(text, TimestampForm::Strict);
    } catch (const IoFailure& e) {
        throw IoFailure("Failed to parse timestamp", e);
    }
}


void write_array_dataset(const h5::Location& group, std::string_view name, std::span<const double> values,
                         std::vector<std::uint64_t> extents, const ArraySettings& settings) {
    // The dataset is created with the full settings of `array_builder` and then filled with all
    // values in one write.
    const h5::Dataset ds = array_builder(std::move(extents), settings).create(group, name);
    h5::write(ds, values);
}

void save_results_to_hdf5(const h5::File& file, const CalculationResults& results) {
    // Checked before any group exists, so refused results add no `results` group.
    check_results(results);
    const h5::Group g = h5::create_group(file, "results");
    {
        const ReferenceResults& ref = results.reference;
        const h5::Group r = h5::create_group(g, "reference");
        h5::write_scalar(r, "energy", ref.energy);
        write_vector(r, "orbital_energies", ref.orbital_energies);
        write_vector(r, "occupations", ref.occupations);
        // The cast keeps the value, as `check_results` proved it to be at most 2147483647.
        write_int(r, "homo", static_cast<std::int32_t>(ref.homo));
        write_int(r, "lumo", static_cast<std::int32_t>(ref.lumo));
    }
    if (results.gw) {
        const GWResults& gw = *results.gw;
        const h5::Group r = h5::create_group(g, "gw");
        write_vector(r, "qp_energies", gw.qp_energies);
        write_vector(r, "z_factors", gw.z_factors);
        // Stored as int32 1 or 0; the reader takes any nonzero value as true.
        write_int(r, "converged", gw.converged ? 1 : 0);
        write_int(r, "iterations", static_cast<std::int32_t>(gw.iterations));
    }
    if (results.bse) {
        const BSEResults& bse = *results.bse;
        const h5::Group r = h5::create_group(g, "bse");
        write_vector(r, "excitation_energies", bse.excitation_energies);
        write_vector(r, "oscillator_strengths", bse.oscillator_strengths);
        // Empty dipoles write no dataset; otherwise [n, 3] with chunks of `min(n, 1024)` rows.
        if (!bse.dipole_moments.empty()) {
            const std::vector<double> flat = flatten(bse.dipole_moments);
            const std::uint64_t n = bse.dipole_moments.size();
            write_array_dataset(r, "dipole_moments", flat, {n, 3},
                                ArraySettings{{std::min<std::uint64_t>(n, kVectorChunk), 3}});
        }
    }
    {
        const h5::Group t = h5::create_group(g, "timings");
        h5::write_scalar(t, "total_time", results.timings.total_time);
    }
}

// Lenient reader: only the two lists must be readable when present; `converged` and `iterations`
// fall back rather than fail.
GWResults load_gw_results_hdf5(const h5::Group& group) {
    GWResults gw;
    gw.qp_energies = read_optional_list(group, "qp_energies");
    gw.z_factors = read_optional_list(group, "z_factors");
    try {
        // Missing or unreadable gives false.
        gw.converged = h5::exists(group, "converged") && h5::read_int32_scalar(group, "converged") != 0;
    } catch (const IoFailure&) {
        gw.converged = false;
    }
    try {
        if (h5::exists(group, "iterations")) {
            const std::int32_t n = h5::read_int32_scalar(group, "iterations");
            // Zero and negative values read as 0, as in -5 giving 0; a missing dataset leaves the
            // default.
            gw.iterations = n > 0 ? static_cast<std::uint64_t>(n) : 0;
        }
    } catch (const IoFailure&) {
        gw.iterations = 0;
    }
    return gw;
}

BSEResults load_bse_results_hdf5(const h5::Group& group) {
    BSEResults bse;
    bse.excitation_energies = read_optional_list(group, "excitation_energies");
    bse.oscillator_strengths = read_optional_list(group, "oscillator_strengths");
    const std::vector<double> dipoles = read_optional_list(group, "dipole_moments");
    // Only whole rows are kept: 7 values give 2 rows and the seventh is dropped.
    bse.dipole_moments.resize(dipoles.size() / 3);
    for (std::size_t i = 0; i < bse.dipole_moments.size(); ++i)
        bse.dipole_moments[i] = {dipoles[3 * i], dipoles[3 * i + 1], dipoles[3 * i + 2]};
    return bse;
}

void write_record_hdf5(const std::string& path, const TavrelData& record) {
    try {
        // A path refused here fails under the creation message, before anything is prepared.
        check_path(path);
    } catch (const IoFailure& e) {
        throw IoFailure("Failed to create HDF5 file", e);
    }
    // All checks run before the replacement is opened, so a refused record leaves the target as it
    // was.
    const Prepared prepared = prepare(record);
    std::optional<h5::Replacement> out;
    try {
        out.emplace(path);
    } catch (const NotRegularTarget& e) {
        // A target that is no regular file and a directory that may not be written are named; other
        // reasons stay below the message.
        throw IoFailure("Failed to create HDF5 file: " + e.message(), e);
    } catch (const IoFailure& e) {
        // When the failure is a directory that may not be written, its name goes into the message.
        if (const auto dir = unwritable_directory(e)) throw IoFailure("Failed to create HDF5 file: " + *dir, e);
        throw IoFailure("Failed to create HDF5 file", e);
    }
    // Failures while writing propagate as they are, without the creation message.
    write_file(out->file(), record, prepared);
    try {
        // Only a target that is no regular file is rewrapped; other commit failures propagate
        // unchanged.
        out->commit();
    } catch (const NotRegularTarget& e) {
        throw IoFailure("Failed to create HDF5 file: " + e.message(), e);
    }
}

TavrelData read_record_hdf5(const std::string& path) {
    h5::File file;
    try {
        // Opened read-only; any open failure gets the message "Failed to open HDF5 file" and keeps
        // the original as its cause.
        file = h5::open_file(path, h5::Mode::ReadOnly);
    } catch (const IoFailure& e) {
        throw IoFailure("Failed to open HDF5 file", e);
    }
    // The group readers run in the writer's order; the first failure ends the read.
    TavrelData record = h5::whole_read(file, [&] {
        TavrelData r;
        r.metadata = read_metadata(file);
        r.molecule = read_molecule(file);
        r.basis = read_basis(file);
        r.parameters = read_parameters(file);
        r.results = read_results(file);
        return r;
    });
    // Runs after the whole record is read, before it is returned.
    h5::check_unchanged(file);
    return record;
}

}  // namespace tavrel::io
