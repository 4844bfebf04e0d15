/*
 * Tests the JSON writing and reading of TavrelData records. It checks byte-exact layout and float
 * text, round trips, refusals of non-finite values and out-of-range years, and the exact reader
 * messages with line and column positions. small_record and kSmallText pair a record with its
 * expected text. full_record fills every optional member. kBase is a compact document that tests
 * edit with replaced(), then compare read_error() against the expected message plus the position
 * that after() computes. The file tests cover write_record_json and read_record_json on disk, OS
 * error messages, and reading randomly mangled documents.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "common/numfmt.hpp"
#include "io/error.hpp"
#include "io/record_json.hpp"
#include "io/timestamp_parse.hpp"

#include "scratch.hpp"

using namespace tavrel::io;

namespace {

// Used where a required field must be refused and an optional one written as null.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// 2024-05-01T12:00:00Z (from Python's datetime).
constexpr std::int64_t kMay1Noon = 1714564800;

// A minimal one-atom record. Members it leaves unset keep their defaults, which kSmallText shows
// as null, {}, [] or 0. For example, homo is never set here and appears as 0. The timestamp's
// 123000000 nanoseconds are written as ".123".
TavrelData small_record() {
    TavrelData r;
    r.metadata.tavrel_version = "0.6.0";
    r.metadata.timestamp = {kMay1Noon, 123000000};
    r.metadata.user = "ana";
    r.metadata.uuid = "u-1";
    r.molecule.natoms = 1;
    r.molecule.symbols = {"H"};
    r.molecule.atomic_numbers = {1};
    r.molecule.coordinates = {{0.0, -0.5, 1.5}};
    r.molecule.charge = -1;
    r.molecule.multiplicity = 2;
    // Members in the order ao_basis, n_ao, aux_basis, n_aux, functions, matching the text. The
    // empty functions vector is written as [] and not null, because a present optional value is
    // written even when empty.
    r.basis = {"sto-3g", 1, "def2-svp-jkfit", 3, std::vector<BasisFunction>{}};
    r.parameters.calculation_type = CalculationType::EvGW;
    // Field order tda, n_excitations, triplets, kernel, as in the expected text.
    r.parameters.bse_params = BSEParams{true, 4, false, "TDA"};
    // The tolerances are exact binary fractions, so their text is short and exact: 0.25 and 0.5.
    r.parameters.convergence = {0.25, 0.5, 20, false, 8};
    // omega_max is nullopt, so the writer emits null for it.
    r.parameters.frequency = {"gl", 16, std::nullopt, 0.125};
    r.results.reference.energy = -1.0;
    r.results.reference.orbital_energies = {-0.5};
    r.results.reference.occupations = {2.0};
    r.results.reference.lumo = 1;
    return r;
}

// The same record through Python's json.dumps(indent=2, ensure_ascii=False).
const char* const kSmallText = R"({
  "metadata": {
    "tavrel_version": "0.6.0",
    "timestamp": "2024-05-01T12:00:00.123Z",
    "user": "ana",
    "hostname": null,
    "git_commit": null,
    "uuid": "u-1",
    "parent_uuid": null,
    "custom": {}
  },
  "molecule": {
    "natoms": 1,
    "symbols": [
      "H"
    ],
    "atomic_numbers": [
      1
    ],
    "coordinates": [
      [
        0.0,
        -0.5,
        1.5
      ]
    ],
    "charge": -1,
    "multiplicity": 2,
    "symmetry": null
  },
  "basis": {
    "ao_basis": "sto-3g",
    "n_ao": 1,
    "aux_basis": "def2-svp-jkfit",
    "n_aux": 3,
    "functions": []
  },
  "parameters": {
    "calculation_type": "EvGW",
    "gw_params": null,
    "bse_params": {
      "tda": true,
      "n_excitations": 4,
      "triplets": false,
      "kernel": "TDA"
    },
    "convergence": {
      "energy_tol": 0.25,
      "density_tol": 0.5,
      "max_iterations": 20,
      "use_diis": false,
      "diis_space": 8
    },
    "frequency": {
      "grid_type": "gl",
      "n_points": 16,
      "omega_max": null,
      "eta": 0.125
    }
  },
  "results": {
    "reference": {
      "energy": -1.0,
      "orbital_energies": [
        -0.5
      ],
      "occupations": [
        2.0
      ],
      "homo": 0,
      "lumo": 1,
      "mo_coefficients": null
    },
    "gw": null,
    "bse": null,
    "timings": {
      "total_time": 0.0,
      "components": {},
      "peak_memory": null
    },
    "convergence_history": []
  }
})";

// A record with every optional member present and every list filled.
TavrelData full_record() {
    // Builds on small_record and fills every optional member. It uses values at the edges of float
    // text: -0.0, 5e-324, 2.5e-310, 1.7976931348623157e308, 0.1 + 0.2 and the largest 64-bit
    // unsigned integer.
    TavrelData r = small_record();
    // Non-ASCII UTF-8 that the writer emits unescaped, as EscapingAndReadBack shows for the same
    // bytes.
    r.metadata.hostname = "héte";
    r.metadata.git_commit = "abc";
    r.metadata.parent_uuid = "p";
    // Keys are inserted b before a. The written text lists "a" before "b", which
    // WriteReadWriteIsByteIdentical checks.
    JsonValue::Object inner;
    inner["b"] = JsonValue{std::uint64_t{1}};
    inner["a"] = JsonValue{1.0};
    r.metadata.custom["nested"] = JsonValue{inner};
    // One element of each JsonValue kind (null, boolean, signed integer, string with a quote,
    // negative-zero float), so each kind must survive the round trip unchanged.
    r.metadata.custom["list"] = JsonValue{JsonValue::Array{JsonValue{}, JsonValue{true}, JsonValue{std::int64_t{-5}},
                                                           JsonValue{std::string("x\"y")}, JsonValue{-0.0}}};
    // Must be written as the integer digits 18446744073709551615, not as a float.
    r.metadata.custom["big"] = JsonValue{std::uint64_t{18446744073709551615ull}};
    r.molecule.symmetry = "C1";
    r.basis.functions = std::vector<BasisFunction>{{0, 1, {3.4252509, 0.6239137}, {0.1543290, 0.5353281}}};
    r.parameters.gw_params = GWParams{"PBE", 12, true, false, "linear", 7};
    // 1e16 is the first power of ten that the float writer puts in exponent form (see FloatText).
    r.parameters.frequency.omega_max = 1e16;
    // An empty inner row and the smallest subnormal double, each of which must read back as
    // written.
    r.results.reference.mo_coefficients = std::vector<std::vector<double>>{{1.0, 0.1 + 0.2}, {}, {5e-324}};
    // homo at the top of the unsigned 64-bit range, which the reader accepts as usize.
    r.results.reference.homo = 18446744073709551615ull;
    GWResults gw;
    gw.qp_energies = {-0.4, 1.7976931348623157e308};
    gw.z_factors = {0.9};
    // Order sigma_x, sigma_c_real, sigma_c_imag, matrix_elements, as the reader's refusal tests
    // name them. Each matrix element is a fixed pair, and one row is left empty.
    gw.self_energy = SelfEnergyData{{1.5e-7}, {2.5e-310}, {-0.0},
                                    std::vector<std::vector<std::array<double, 2>>>{{{1.0, -1.0}}, {}}};
    // 0.00001 is written as a plain decimal and 0.000001 as 1e-6, so both sides of the switch to
    // exponent form appear.
    gw.spectral_functions = std::vector<std::vector<double>>{{0.00001, 0.000001}};
    gw.converged = true;
    gw.iterations = 3;
    r.results.gw = gw;
    BSEResults bse;
    bse.excitation_energies = {0.3};
    bse.oscillator_strengths = {0.01};
    bse.dipole_moments = {{1.0, 2.0, 3.0}};
    // Each configuration is a triple of two integers and a float. The reader refuses a pair or a
    // fractional index here.
    bse.wavefunctions = std::vector<ExcitonWavefunction>{{0, {{1, 2, 0.5}, {3, 4, -0.5}}, 1.5, 0.25}};
    bse.absorption_spectrum = SpectrumData{{0.0, 1.0}, {0.5, 0.25}, std::vector<double>{1.0}, std::nullopt};
    r.results.bse = bse;
    // total_time, components, peak_memory. The tab inside a component key checks that map keys are
    // escaped.
    r.results.timings = {12.5, {{"scf", 1.25}, {"tab\there", 2.0}}, 1e9};
    // Two steps whose floats include a negative tiny value, zero and 6.02214076e23.
    r.results.convergence_history = {{1, 1e-3, 1e-4, 1e-5, 0.5}, {2, -1e-6, 0.0, 6.02214076e23, 1.0}};
    return r;
}

// Runs the reader and returns its IoFailure message. It returns "<no error>" when reading
// succeeds, so an expected refusal that does not happen shows as a mismatch. Other exception types
// are not caught.
std::string read_error(std::string_view text) {
    try {
        (void)deserialize_data_json(text);
    } catch (const IoFailure& e) {
        return e.message();
    }
    return "<no error>";
}

// " at line L column C" for the offset just after the first occurrence of `marker` (from `from`).
std::string after(const std::string& doc, const std::string& marker, std::size_t from = 0) {
    // Only the first occurrence at or after `from` counts. A missing marker is recorded as a test
    // failure.
    const auto k = doc.find(marker, from);
    EXPECT_NE(k, std::string::npos) << marker;
    // The reported position is the byte just past the marker's last character.
    const std::size_t at = k + marker.size();
    // Lines start at 1. `start` tracks the offset of the current line's first byte.
    std::size_t line = 1, start = 0;
    for (std::size_t i = 0; i < at; ++i)
        if (doc[i] == '\n') ++line, start = i + 1;
    return " at line " + std::to_string(line) + " column " + std::to_string(at - start);
}

// Replaces only the first occurrence of `from`, so each table entry picks text that first appears
// where it should be edited. A missing `from` is recorded as a failure.
std::string replaced(std::string doc, const std::string& from, const std::string& to) {
    const auto k = doc.find(from);
    EXPECT_NE(k, std::string::npos) << from;
    return doc.replace(k, from.size(), to);
}

// A compact document, members on lines of their own so that positions are easy to check.
const std::string kBase =
    R"({"metadata":{"tavrel_version":"0.6.0","timestamp":"2024-05-01T12:00:00Z","user":"ana","hostname":null,"git_commit":null,"uuid":"u","parent_uuid":null,"custom":{}},)"
    "\n"
    R"("molecule":{"natoms":2,"symbols":["H","H"],"atomic_numbers":[1,1],"coordinates":[[0,0,0],[0,0,0.74]],"charge":0,"multiplicity":1,"symmetry":null},)"
    "\n"
    R"("basis":{"ao_basis":"sto-3g","n_ao":2,"aux_basis":"def2","n_aux":10,"functions":null},)"
    "\n"
    R"("parameters":{"calculation_type":"G0W0","gw_params":null,"bse_params":null,"convergence":{"energy_tol":1e-6,"density_tol":1e-5,"max_iterations":50,"use_diis":true,"diis_space":8},"frequency":{"grid_type":"gl","n_points":32,"omega_max":null,"eta":0.001}},)"
    "\n"
    R"("results":{"reference":{"energy":-1.1,"orbital_energies":[-0.5,0.6],"occupations":[2,0],"homo":0,"lumo":1,"mo_coefficients":null},"gw":null,"bse":null,"timings":{"total_time":0,"components":{},"peak_memory":null},"convergence_history":[]}})";

}  // namespace

// ------------------------------------------------------------------ writing

TEST(RecordJson, FloatText) {
    // Expected float texts are the shortest digits that read back exactly. Integral values below
    // 1e16 keep ".0". Exponent form, without "+" or leading zeros, starts at 1e16 and below 1e-5.
    // The literal 9007199254740993.0 rounds to 2^53 in C++, so its text is 9007199254740992.0.
    const std::pair<double, const char*> table[] = {
        {1.0, "1.0"},
        {0.5, "0.5"},
        {250.0, "250.0"},
        {123.456, "123.456"},
        {2.5, "2.5"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {9007199254740993.0, "9007199254740992.0"},
        {0.001234, "0.001234"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-2.5, "-2.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {5e-324, "5e-324"},
        {2.5e-310, "2.5e-310"},
        {6.02214076e23, "6.02214076e23"},
        {-1.2345678901234568e17, "-1.2345678901234568e17"},
    };
    // Each expectation is labelled with its text so a failing row is identifiable.
    for (const auto& [v, text] : table) EXPECT_EQ(tavrel::numfmt::json(v), text) << text;
}

// The whole text must match kSmallText byte for byte: two-space indentation, ": " after keys, one
// element per line, {} and [] for empty containers and no trailing newline.
TEST(RecordJson, LayoutIsByteExact) {
    EXPECT_EQ(serialize_data_json(small_record()), kSmallText);
}

// A default CalculationResults still writes every member: zeros, empty lists, and null for absent
// optional parts.
TEST(RecordJson, NewRecordShowsInitialResults) {
    TavrelData r = small_record();
    r.results = CalculationResults{};
    const std::string text = serialize_data_json(r);
    EXPECT_NE(text.find(R"("results": {
    "reference": {
      "energy": 0.0,
      "orbital_energies": [],
      "occupations": [],
      "homo": 0,
      "lumo": 0,
      "mo_coefficients": null
    },
    "gw": null,
    "bse": null,
    "timings": {
      "total_time": 0.0,
      "components": {},
      "peak_memory": null
    },
    "convergence_history": []
  }
})"),
              std::string::npos);
}

TEST(RecordJson, EscapingAndReadBack) {
    TavrelData r = small_record();
    // The uuid holds a quote, a backslash, a tab, control bytes 0x01 and 0x1b, DEL, a slash, a
    // two-byte UTF-8 sequence, a NUL and \b\f\n\r. The NUL is appended as its own string because a
    // NUL inside the literal would end it.
    r.metadata.uuid = std::string("q\"b\\t\tc\x01 e\x1b d\x7f/\xc3\xa9") + std::string(1, '\0') + "\b\f\n\r";
    const std::string text = serialize_data_json(r);
    EXPECT_NE(text.find(R"("uuid": "q\"b\\t\tc\u0001 e\u001b d)" "\x7f/\xc3\xa9" R"(\u0000\b\f\n\r")"),
              std::string::npos)
        << text;
    // Reading back gives an equal record, so the NUL survives both directions.
    EXPECT_EQ(deserialize_data_json(text), r);
    // Map keys are escaped like any string.
    r.results.timings.components["a\"b"] = 1.0;
    EXPECT_NE(serialize_data_json(r).find(R"("a\"b": 1.0)"), std::string::npos);
}

// Each row gives the nanoseconds and the expected written text. The fraction is omitted when zero,
// and otherwise uses 3, 6 or 9 digits, the fewest that hold it. For example, 1000 ns becomes
// ".000001" and 123456000 becomes ".123456".
TEST(RecordJson, TimestampFraction) {
    const std::pair<std::uint32_t, const char*> table[] = {
        {0, "2024-05-01T12:00:00Z"},
        {123000000, "2024-05-01T12:00:00.123Z"},
        {123456000, "2024-05-01T12:00:00.123456Z"},
        {123456789, "2024-05-01T12:00:00.123456789Z"},
        {1000, "2024-05-01T12:00:00.000001Z"},
    };
    // Each row must also read back to the same UtcTime.
    for (const auto& [nanos, text] : table) {
        TavrelData r = small_record();
        r.metadata.timestamp = {kMay1Noon, nanos};
        const std::string doc = serialize_data_json(r);
        EXPECT_NE(doc.find(std::string("\"timestamp\": \"") + text + "\""), std::string::npos) << text;
        EXPECT_EQ(deserialize_data_json(doc).metadata.timestamp, r.metadata.timestamp);
    }
}

// Each form names the same instant. 14:00 at +02:00 and 10:30 at -0130 are both 12:00 UTC. A
// space, lower-case t, lower-case z or "utc" are accepted. Fraction digits past nine are cut, so
// 1234567891 becomes 123456789 ns.
TEST(RecordJson, TimestampForms) {
    const UtcTime noon{kMay1Noon, 0};
    const std::pair<const char*, UtcTime> accepted[] = {
        {"2024-05-01T12:00:00Z", noon},
        {"2024-05-01T14:00:00+02:00", noon},
        {"2024-05-01T10:30:00-0130", noon},
        {"2024-05-01 12:00:00Z", noon},
        {"2024-05-01t12:00:00z", noon},
        {"2024-05-01T12:00:00utc", noon},
        {"2024-05-01T12:00:00.5Z", {kMay1Noon, 500000000}},
        {"2024-05-01T12:00:00.1234567891Z", {kMay1Noon, 123456789}},
        {"2024-02-29T23:59:59Z", {1709251199, 0}},
        {"0001-01-01T00:00:00Z", {-62135596800, 0}},
    };
    for (const auto& [text, t] : accepted) EXPECT_EQ(parse_timestamp(text), t) << text;

    // A missing time or offset ends input early. A wrong separator is an invalid character.
    // Anything after the offset, even a space, is trailing input. Month 13, 29 February 2023, hour
    // 24 and second 60 are out of range.
    const std::pair<const char*, const char*> refused[] = {
        {"2024-05-01", "premature end of input"},
        {"2024-05-01T12:00", "premature end of input"},
        {"2024-05-01T12:00:00", "premature end of input"},
        {"2024-05-01X12:00:00Z", "input contains invalid characters"},
        {"2024/05/01T12:00:00Z", "input contains invalid characters"},
        {"2024-05-01T12:00:00Zjunk", "trailing input"},
        {"2024-05-01T12:00:00Z ", "trailing input"},
        {"2024-13-01T12:00:00Z", "input is out of range"},
        {"2023-02-29T12:00:00Z", "input is out of range"},
        {"2024-05-01T24:00:00Z", "input is out of range"},
        {"2024-05-01T12:00:60Z", "input is out of range"},
    };
    for (const auto& [text, reason] : refused) {
        // ADD_FAILURE is reached only if the parser returns instead of throwing.
        try {
            (void)parse_timestamp(text);
            ADD_FAILURE() << text;
        } catch (const IoFailure& e) {
            EXPECT_EQ(e.message(), reason) << text;
        }
    }
    // In a document the reason carries the position after the string; an offset reads as UTC and is
    // written back in UTC.
    const std::string doc = replaced(kBase, "2024-05-01T12:00:00Z", "2024-05-01");
    EXPECT_EQ(read_error(doc), "premature end of input" + after(doc, "\"2024-05-01\""));
    // The +02:00 form reads as noon UTC.
    const TavrelData r = deserialize_data_json(replaced(kBase, "2024-05-01T12:00:00Z", "2024-05-01T14:00:00+02:00"));
    EXPECT_EQ(r.metadata.timestamp, noon);
    EXPECT_NE(serialize_data_json(r).find("\"2024-05-01T12:00:00Z\""), std::string::npos);
}

// Write, read, write: the second text must equal the first, so nothing is lost or reformatted.
TEST(RecordJson, WriteReadWriteIsByteIdentical) {
    const TavrelData r = full_record();
    const std::string first = serialize_data_json(r);
    const TavrelData back = deserialize_data_json(first);
    EXPECT_EQ(back, r);
    EXPECT_EQ(serialize_data_json(back), first);
    // The custom value kinds survive: 1 stays an integer, 1.0 a float, -5 a signed integer, -0.0 a float.
    EXPECT_NE(first.find(R"("a": 1.0,
        "b": 1
)"),
              std::string::npos);
    EXPECT_NE(first.find("18446744073709551615"), std::string::npos);
}

// A shift-and-xor step gives a reproducible sequence of 64-bit patterns that memcpy turns into
// doubles. NaN and infinities are skipped because the writer refuses them in a required list.
TEST(RecordJson, RandomDoublesReadBackExactly) {
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    TavrelData r = small_record();
    r.results.reference.orbital_energies.clear();
    for (int k = 0; k < 20000; ++k) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        double v;
        std::memcpy(&v, &x, sizeof v);
        if (std::isfinite(v)) r.results.reference.orbital_energies.push_back(v);
    }
    const TavrelData back = deserialize_data_json(serialize_data_json(r));
    // ASSERT stops here if lengths differ, so the loop below never indexes past either list.
    ASSERT_EQ(back.results.reference.orbital_energies.size(), r.results.reference.orbital_energies.size());
    for (std::size_t k = 0; k < back.results.reference.orbital_energies.size(); ++k) {
        const double a = r.results.reference.orbital_energies[k], b = back.results.reference.orbital_energies[k];
        // Compared by bits, not ==, so a sign lost on zero would be caught.
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << tavrel::numfmt::json(a);
    }
}

// Each mutation puts NaN or an infinity into a required float. The message names the field by
// path, with [i] for list positions and ["key"] for map keys. The mo_coefficients row shows that
// an optional member, once present, still refuses non-finite elements.
TEST(RecordJson, NonFiniteRequiredValuesAreRefused) {
    const std::pair<void (*)(TavrelData&), const char*> table[] = {
        {[](TavrelData& r) { r.results.reference.energy = kNaN; }, "results.reference.energy"},
        {[](TavrelData& r) { r.results.reference.orbital_energies = {1.0, kInf}; },
         "results.reference.orbital_energies[1]"},
        {[](TavrelData& r) { r.molecule.coordinates[0][2] = -kInf; }, "molecule.coordinates[0][2]"},
        {[](TavrelData& r) { r.parameters.frequency.eta = kNaN; }, "parameters.frequency.eta"},
        {[](TavrelData& r) { r.results.timings.components["scf"] = kNaN; },
         "results.timings.components[\"scf\"]"},
        {[](TavrelData& r) { r.results.reference.mo_coefficients = std::vector<std::vector<double>>{{1.0}, {2.0, kNaN}}; },
         "results.reference.mo_coefficients[1][1]"},
        {[](TavrelData& r) {
             // bse is empty in small_record, so it must be created before its wavefunctions can be
             // set.
             r.results.bse = BSEResults{};
             r.results.bse->wavefunctions = std::vector<ExcitonWavefunction>{{0, {{0, 1, kNaN}}, 0.0, 0.0}};
         },
         "results.bse.wavefunctions[0].configurations[0][2]"},
        {[](TavrelData& r) { r.results.convergence_history = {{1, 0.0, 0.0, kInf, 0.0}}; },
         "results.convergence_history[0].max_residual"},
    };
    for (const auto& [mutate, path] : table) {
        TavrelData r = small_record();
        // Each case starts from a fresh record so mutations don't accumulate.
        mutate(r);
        try {
            (void)serialize_data_json(r);
            ADD_FAILURE() << path;
        } catch (const IoFailure& e) {
            EXPECT_EQ(e.message(), std::string("non-finite value in field `") + path + "`");
        }
    }
}

// Optional floats are written as null when non-finite, and read back as empty, not as the original
// value.
TEST(RecordJson, NonFiniteOptionalValuesAreWrittenAsNull) {
    TavrelData r = small_record();
    r.parameters.frequency.omega_max = kNaN;
    r.results.timings.peak_memory = kInf;
    const std::string text = serialize_data_json(r);
    EXPECT_NE(text.find("\"omega_max\": null"), std::string::npos);
    EXPECT_NE(text.find("\"peak_memory\": null"), std::string::npos);
    const TavrelData back = deserialize_data_json(text);
    EXPECT_FALSE(back.parameters.frequency.omega_max);
    EXPECT_FALSE(back.results.timings.peak_memory);
}

// -62135596800 is 0001-01-01 (see TimestampForms), so one day earlier is still writable. One
// second before -62167219200 (the start of year 0) and 253402300800 (10000-01-01) are refused. The
// writable years are 0 through 9999.
TEST(RecordJson, YearOutOfRangeIsRefused) {
    TavrelData r = small_record();
    r.metadata.timestamp = {-62135596800 - 86400, 0};  // 0000-12-31
    EXPECT_NO_THROW((void)serialize_data_json(r));
    r.metadata.timestamp = {-62167219200 - 1, 0};  // one second before year 0
    EXPECT_THROW((void)serialize_data_json(r), IoFailure);
    r.metadata.timestamp = {253402300800, 0};  // 10000-01-01
    EXPECT_THROW((void)serialize_data_json(r), IoFailure);
}

// ------------------------------------------------------------------ reading: syntax

TEST(RecordJson, SyntaxErrors) {
    struct Case {
        std::string text;
        std::string message;
    };
    // Columns count bytes before the position, so empty input reports column 0. A leading
    // byte-order mark is not skipped. "{}" parses and fails on the first missing field. Array form
    // is accepted at the top level, so "[]" fails on its length.
    const Case table[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"{}", "missing field `metadata` at line 1 column 2"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {R"({"metadata")", "EOF while parsing an object at line 1 column 11"},
        {R"({"metadata":)", "EOF while parsing a value at line 1 column 12"},
        {R"({"metadata" 1)", "expected `:` at line 1 column 13"},
        {R"({"metadata":{"tavrel_version":"0.6)", "EOF while parsing a string at line 1 column 34"},
        {R"({"x":1,})", "trailing comma at line 1 column 8"},
        {R"({"x":1 "y":2})", "expected `,` or `}` at line 1 column 8"},
        {R"({1:2})", "key must be a string at line 1 column 2"},
        {"{\"x\":1,\n  5}", "key must be a string at line 2 column 3"},
        {R"({"x":tru})", "expected ident at line 1 column 9"},
        {R"({"x":+1})", "expected value at line 1 column 6"},
        {R"({"x":NaN})", "expected value at line 1 column 6"},
        {R"({"x":01})", "invalid number at line 1 column 7"},
        {R"({"x":1.})", "invalid number at line 1 column 8"},
        {R"({"x":-})", "invalid number at line 1 column 7"},
        {R"({"x":1e})", "invalid number at line 1 column 8"},
        {R"({"x":"a\qb"})", "invalid escape at line 1 column 9"},
        {R"({"x":"\u12G4"})", "invalid escape at line 1 column 12"},
        {R"({"x":[1,]})", "expected value at line 1 column 9"},
        {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
        {"{\"x\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
        // Skipped values are not decoded (lone surrogates pass) and have no nesting limit.
        {R"({"x":"\udc00"})", "missing field `metadata` at line 1 column 14"},
        {"{\"x\":" + std::string(1000, '[') + std::string(1000, ']') + "}",
         "missing field `metadata` at line 1 column 2006"},
        {R"({"x":1e999})", "missing field `metadata` at line 1 column 11"},
        // A key is always decoded.
        {R"({"\ud800":1})", "unexpected end of hex escape at line 1 column 9"},
        {R"(5)", "invalid type: integer `5`, expected struct TavrelData at line 1 column 1"},
        {R"("x")", "invalid type: string \"x\", expected struct TavrelData at line 1 column 3"},
        {R"(null)", "invalid type: null, expected struct TavrelData at line 1 column 4"},
        {R"([5])", "invalid type: integer `5`, expected struct Metadata at line 1 column 2"},
        {R"([{}])", "missing field `tavrel_version` at line 1 column 3"},
        {R"([])", "invalid length 0, expected struct TavrelData with 5 elements at line 1 column 2"},
    };
    // The input is printed with each failure to show which row failed.
    for (const auto& c : table) EXPECT_EQ(read_error(c.text), c.message) << c.text;
}

TEST(RecordJson, StringEscapesInRecordFields) {
    const std::pair<std::string, std::string> refused[] = {
        {R"("\udc00")", "lone leading surrogate in hex escape"},
        {R"("\ud800x")", "unexpected end of hex escape"},
        {R"("\ud800\n")", "unexpected end of hex escape"},
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape"},
        {"\"a\x1f\"", "control character (\\u0000-\\u001F) found while parsing a string"},
    };
    for (const auto& [value, message] : refused) {
        // Puts the test value in place of the tavrel_version string.
        const std::string doc = replaced(kBase, R"("0.6.0")", value);
        const std::string err = read_error(doc);
        // Only the text before " at line" is compared here; positions are checked below.
        EXPECT_EQ(err.substr(0, err.find(" at line")), message) << value;
    }
    // Positions: after the four hex digits, after the byte examined, after the control character.
    std::string doc = replaced(kBase, R"("0.6.0")", R"("\udc00")");
    EXPECT_EQ(read_error(doc), "lone leading surrogate in hex escape" + after(doc, R"(\udc00)"));
    doc = replaced(kBase, R"("0.6.0")", R"("\ud800x")");
    EXPECT_EQ(read_error(doc), "unexpected end of hex escape" + after(doc, R"(\ud800x)"));
    doc = replaced(kBase, R"("0.6.0")", "\"a\x1f\"");
    EXPECT_EQ(read_error(doc), "control character (\\u0000-\\u001F) found while parsing a string" + after(doc, "a\x1f"));

    const TavrelData r =
        deserialize_data_json(replaced(kBase, R"("0.6.0")", R"("\ud83d\ude00 \u00e9\/\"\\\b\f\n\r\t\u0000")"));
    EXPECT_EQ(r.metadata.tavrel_version, std::string("\xF0\x9F\x98\x80 \xC3\xA9/\"\\\b\f\n\r\t") + std::string(1, '\0'));
}

TEST(RecordJson, TrailingCharacters) {
    // Whitespace after the document is allowed, including \r and \t.
    EXPECT_NO_THROW((void)deserialize_data_json(kBase + "\n \t\r\n"));
    const std::string doc = kBase + "\n x";
    EXPECT_EQ(read_error(doc), "trailing characters at line 6 column 2");
    // after() searches from the end of kSmallText, so the marker matches the appended brace and
    // not an earlier one.
    EXPECT_EQ(read_error(serialize_data_json(small_record()) + "}"),
              "trailing characters" + after(std::string(kSmallText) + "}", "}", std::string(kSmallText).size()));
}

TEST(RecordJson, NotUtf8) {
    // A byte that cannot start UTF-8 fails before parsing, and the message carries no position.
    EXPECT_EQ(read_error(replaced(kBase, "0.6.0", "0.6\xff")), "stream did not contain valid UTF-8");
}

TEST(RecordJson, NestingLimit) {
    // The document's object is level 1, metadata 2, custom 3: a custom value may open 124 more.
    const auto nested = [](int n) {
        // The custom member gains a "deep" value of n nested empty lists.
        return replaced(kBase, R"("custom":{})",
                        R"("custom":{"deep":)" + std::string(n, '[') + std::string(n, ']') + "}");
    };
    // 3 levels plus 124 is 127 levels open at once, which is accepted. 128 is refused.
    EXPECT_NO_THROW((void)deserialize_data_json(nested(124)));
    const std::string doc = nested(125);
    // The position is just past the 125th '['.
    EXPECT_EQ(read_error(doc), "recursion limit exceeded" + after(doc, "\"deep\":" + std::string(125, '[')));
}

TEST(RecordJson, NumberRange) {
    // Replaces the reference energy, the first "energy" key in kBase.
    const auto energy = [](const std::string& v) { return replaced(kBase, R"("energy":-1.1)", R"("energy":)" + v); };
    // Each value's magnitude exceeds the double range; 123456789e305 is about 1.2e313. The
    // position is past the number's last digit.
    for (const char* huge : {"1e400", "-1e400", "123456789e305"}) {
        const std::string doc = energy(huge);
        EXPECT_EQ(read_error(doc), "number out of range" + after(doc, std::string("\"energy\":") + huge)) << huge;
    }
    // An exponent beyond 32 bits is refused as soon as its digits overflow.
    const std::string doc = energy("1e99999999999");
    EXPECT_EQ(read_error(doc), "number out of range" + after(doc, "1e9999999999"));
    // Underflow reads as zero. The signbit check below shows the sign is kept.
    EXPECT_EQ(deserialize_data_json(energy("1e-400")).results.reference.energy, 0.0);
    EXPECT_TRUE(std::signbit(deserialize_data_json(energy("-1e-99999999999")).results.reference.energy));
    // A zero mantissa with a huge exponent is zero, not an error.
    EXPECT_EQ(deserialize_data_json(energy("0e99999999999")).results.reference.energy, 0.0);
    EXPECT_EQ(deserialize_data_json(energy("5")).results.reference.energy, 5.0);
    // Integers past 64 bits read as the nearest double: 18446744073709551617 becomes 2^64.
    EXPECT_EQ(deserialize_data_json(energy("18446744073709551617")).results.reference.energy, 18446744073709551616.0);
    EXPECT_EQ(deserialize_data_json(energy("2.2250738585072011e-308")).results.reference.energy,
              2.2250738585072011e-308);
    // The exact decimal expansion of the double nearest 0.1 must round to that same double.
    EXPECT_EQ(deserialize_data_json(energy("0.1000000000000000055511151231257827021181583404541015625")).results
                  .reference.energy,
              0.1);
}

// ------------------------------------------------------------------ reading: records

struct Mutation {
    // Text in kBase whose first occurrence is replaced by `to`.
    const char* from;
    std::string to;
    std::string message;  // empty: the document reads
    std::string marker;   // the error's position is just after the first occurrence of this text
};

TEST(RecordJson, RecordReaderRefusals) {
    // Integer fields refuse any number written with a fraction, an exponent or "-0", even if
    // integral; 1e2 is reported as 100.0. A value past u64 is reported as a float. Fixed-length
    // arrays report a short length, or trailing characters at an extra element. A missing field is
    // reported past the object's closing brace. A duplicate is reported past the second key.
    // calculation_type must be a known string or a one-member object holding null.
    const Mutation table[] = {
        // integers
        {R"("homo":0)", R"("homo":-1)", "invalid value: integer `-1`, expected usize", R"("homo":-1)"},
        {R"("homo":0)", R"("homo":3.0)", "invalid type: floating point `3.0`, expected usize", R"("homo":3.0)"},
        {R"("homo":0)", R"("homo":1e2)", "invalid type: floating point `100.0`, expected usize", R"("homo":1e2)"},
        {R"("homo":0)", R"("homo":-0)", "invalid type: floating point `-0.0`, expected usize", R"("homo":-0)"},
        {R"("homo":0)", R"("homo":18446744073709551616)",
         "invalid type: floating point `1.8446744073709552e19`, expected usize", "551616"},
        {R"("homo":0)", R"("homo":"0")", "invalid type: string \"0\", expected usize", R"("homo":"0")"},
        {R"("charge":0)", R"("charge":3000000000)", "invalid value: integer `3000000000`, expected i32", "3000000000"},
        {R"("charge":0)", R"("charge":2147483648)", "invalid value: integer `2147483648`, expected i32", "2147483648"},
        {R"("charge":0)", R"("charge":-2147483649)", "invalid value: integer `-2147483649`, expected i32",
         "-2147483649"},
        {R"("multiplicity":1)", R"("multiplicity":-1)", "invalid value: integer `-1`, expected u32",
         R"("multiplicity":-1)"},
        {R"("atomic_numbers":[1,1])", R"("atomic_numbers":[1,4294967296])",
         "invalid value: integer `4294967296`, expected u32", "4294967296"},
        {R"("natoms":2)", R"("natoms":2.0)", "invalid type: floating point `2.0`, expected usize", R"("natoms":2.0)"},
        // floats, booleans, texts
        {R"("energy":-1.1)", R"("energy":null)", "invalid type: null, expected f64", R"("energy":null)"},
        {R"("energy":-1.1)", R"("energy":true)", "invalid type: boolean `true`, expected f64", R"("energy":true)"},
        {R"("energy":-1.1)", R"("energy":[1])", "invalid type: sequence, expected f64", R"("energy":)"},
        {R"("orbital_energies":[-0.5,0.6])", R"("orbital_energies":[-0.5,null])", "invalid type: null, expected f64",
         "[-0.5,null"},
        {R"("use_diis":true)", R"("use_diis":1)", "invalid type: integer `1`, expected a boolean", R"("use_diis":1)"},
        {R"("use_diis":true)", R"("use_diis":"true")", "invalid type: string \"true\", expected a boolean",
         R"("use_diis":"true")"},
        {R"("ao_basis":"sto-3g")", R"("ao_basis":null)", "invalid type: null, expected a string", R"("ao_basis":null)"},
        {R"("symbols":["H","H"])", R"("symbols":"HH")", "invalid type: string \"HH\", expected a sequence",
         R"("symbols":"HH")"},
        {R"("symbols":["H","H"])", R"("symbols":["H" "H"])", "expected `,` or `]`", R"(["H" ")"},
        {R"("timestamp":"2024-05-01T12:00:00Z")", R"("timestamp":5)",
         "invalid type: integer `5`, expected an RFC 3339 formatted date and time string", R"("timestamp":5)"},
        // fixed-length arrays
        {"[0,0,0.74]", "[0,0]", "invalid length 2, expected an array of length 3", "[0,0]"},
        {"[0,0,0.74]", "[0,0,0,4]", "trailing characters", "[0,0,0,4"},
        {"[0,0,0.74]", "5", "invalid type: integer `5`, expected an array of length 3", "[0,0,0],5"},
        // records
        {R"("reference":{"energy":-1.1,"orbital_energies":[-0.5,0.6],"occupations":[2,0],"homo":0,"lumo":1,"mo_coefficients":null})",
         R"("reference":[0,[],[],0,0])", "invalid length 5, expected struct ReferenceResults with 6 elements",
         "[0,[],[],0,0]"},
        {R"("reference":{"energy":-1.1,"orbital_energies":[-0.5,0.6],"occupations":[2,0],"homo":0,"lumo":1,"mo_coefficients":null})",
         R"("reference":[0,[],[],0,0,null,1])", "trailing characters", "[0,[],[],0,0,null,1"},
        {R"("reference":{"energy":-1.1,"orbital_energies":[-0.5,0.6],"occupations":[2,0],"homo":0,"lumo":1,"mo_coefficients":null})",
         R"("reference":5)", "invalid type: integer `5`, expected struct ReferenceResults", R"("reference":5)"},
        {R"("timings":{"total_time":0,"components":{},"peak_memory":null})", R"("timings":null)",
         "invalid type: null, expected struct TimingInfo", R"("timings":null)"},
        {R"("convergence_history":[])", R"("convergence_history":null)", "invalid type: null, expected a sequence",
         R"("convergence_history":null)"},
        {R"("convergence_history":[])", R"("convergence_history":[5])",
         "invalid type: integer `5`, expected struct ConvergenceStep", R"("convergence_history":[5)"},
        {R"("components":{})", R"("components":null)", "invalid type: null, expected a map", R"("components":null)"},
        {R"("custom":{})", R"("custom":[])", "invalid type: sequence, expected a map", R"("custom":)"},
        {R"("functions":null)", R"("functions":{})", "invalid type: map, expected a sequence", R"("functions":)"},
        {R"("functions":null)", R"("functions":[5])", "invalid type: integer `5`, expected struct BasisFunction",
         R"("functions":[5)"},
        {R"("gw_params":null)", R"("gw_params":{"starting_point":"x","n_states":1,"contour_deformation":false,"analytic_continuation":false,"linearization":"n"})",
         "missing field `max_iter`", R"("linearization":"n"})"},
        {R"("gw":null)", R"("gw":{"qp_energies":[],"z_factors":[],"self_energy":{"sigma_x":[],"sigma_c_real":[],"sigma_c_imag":[],"matrix_elements":[[[1.0]]]},"spectral_functions":null,"converged":true,"iterations":1})",
         "invalid length 1, expected an array of length 2", "[[[1.0]"},
        {R"("gw":null)", R"("gw":{"qp_energies":[],"z_factors":[],"self_energy":{"sigma_x":[],"sigma_c_real":[],"sigma_c_imag":[],"matrix_elements":[[[1.0,2.0,3.0]]]},"spectral_functions":null,"converged":true,"iterations":1})",
         "trailing characters", "[[[1.0,2.0,3"},
        {R"("bse":null)", R"("bse":{"excitation_energies":[],"oscillator_strengths":[],"dipole_moments":[],"wavefunctions":[{"index":0,"configurations":[[0,1]],"participation_ratio":0,"binding_energy":0}],"absorption_spectrum":null})",
         "invalid length 2, expected a tuple of size 3", "[[0,1]"},
        {R"("bse":null)", R"("bse":{"excitation_energies":[],"oscillator_strengths":[],"dipole_moments":[],"wavefunctions":[{"index":0,"configurations":[[0,1.5,0.3]],"participation_ratio":0,"binding_energy":0}],"absorption_spectrum":null})",
         "invalid type: floating point `1.5`, expected usize", "[[0,1.5"},
        {R"("bse":null)", R"("bse":{"excitation_energies":[],"oscillator_strengths":[],"dipole_moments":[[1.0,2.0]],"wavefunctions":null,"absorption_spectrum":null})",
         "invalid length 2, expected an array of length 3", "[[1.0,2.0]"},
        {R"("bse":null)", R"("bse":{"excitation_energies":[],"oscillator_strengths":[],"dipole_moments":[],"wavefunctions":null,"absorption_spectrum":{"absorption":[]}})",
         "missing field `omega`", R"({"absorption":[]})"},
        // missing and repeated fields
        {R"(,"custom":{}})", "}", "missing field `custom`", R"("parent_uuid":null})"},
        {R"("use_diis":true,)", "", "missing field `use_diis`", R"("diis_space":8})"},
        {R"("diis_space":8)", R"("diis_spac":8)", "missing field `diis_space`", R"("diis_spac":8})"},
        {R"(,"convergence_history":[])", "", "missing field `convergence_history`", R"("peak_memory":null}})"},
        {R"("components":{},)", "", "missing field `components`", R"("peak_memory":null})"},
        {R"("charge":0)", R"("charge":0,"charge":0)", "duplicate field `charge`", R"("charge":0,"charge")"},
        {R"("gw":null)", R"("gw":null,"gw":null)", "duplicate field `gw`", R"("gw":null,"gw")"},
        // calculation type
        {R"("calculation_type":"G0W0")", R"("calculation_type":"g0w0")",
         "unknown variant `g0w0`, expected one of `G0W0`, `EvGW`, `ScGW`, `BSE`, `GWBSE`", R"("g0w0")"},
        {R"("calculation_type":"G0W0")", R"("calculation_type":null)", "expected value", R"("calculation_type":n)"},
        {R"("calculation_type":"G0W0")", R"("calculation_type":5)", "expected value", R"("calculation_type":5)"},
        {R"("calculation_type":"G0W0")", R"("calculation_type":{"BSE":1})", "invalid type: integer `1`, expected unit",
         R"({"BSE":1)"},
        {R"("calculation_type":"G0W0")", R"("calculation_type":{"BSE":nul})", "expected ident", R"({"BSE":nul})"},
        {R"("calculation_type":"G0W0")", R"("calculation_type":{"XX":null})",
         "unknown variant `XX`, expected one of `G0W0`, `EvGW`, `ScGW`, `BSE`, `GWBSE`", R"({"XX")"},
        {R"("calculation_type":"G0W0")", R"("calculation_type":{})", "expected value", R"("calculation_type":{})"},
        {R"("calculation_type":"G0W0")", R"("calculation_type":{"BSE":null,"GW":null})", "expected value",
         R"({"BSE":null)"},
        // array form
        {R"("metadata":{"tavrel_version":"0.6.0","timestamp":"2024-05-01T12:00:00Z","user":"ana","hostname":null,"git_commit":null,"uuid":"u","parent_uuid":null,"custom":{}})",
         R"("metadata":["0.6.0","2024-05-01T12:00:00Z",null,null,null,"u",null])",
         "invalid length 7, expected struct Metadata with 8 elements", R"("u",null])"},
    };
    // Each row's position is computed on the edited document, not on kBase.
    for (const auto& m : table) {
        const std::string doc = replaced(kBase, m.from, m.to);
        EXPECT_EQ(read_error(doc), m.message + after(doc, m.marker)) << m.to;
    }
}

TEST(RecordJson, RecordReaderAcceptances) {
    const auto read = [](const char* from, const std::string& to) { return deserialize_data_json(replaced(kBase, from, to)); };
    // homo accepts the full u64 range, and charge accepts the i32 minimum.
    EXPECT_EQ(read(R"("homo":0)", R"("homo":18446744073709551615)").results.reference.homo, 18446744073709551615ull);
    EXPECT_EQ(read(R"("charge":0)", R"("charge":-1)").molecule.charge, -1);
    EXPECT_EQ(read(R"("charge":0)", R"("charge":-2147483648)").molecule.charge, -2147483648);
    EXPECT_EQ(read(R"("energy":-1.1)", R"("energy":5)").results.reference.energy, 5.0);
    // Optional members absent or null; a key in other letter case is skipped.
    TavrelData r = read(R"("gw":null,"bse":null,)", R"("GW":{"x":1},)");
    EXPECT_FALSE(r.results.gw);
    EXPECT_FALSE(r.results.bse);
    // With user removed, the optional field reads as empty.
    r = read(R"("user":"ana","hostname":null,"git_commit":null,)", "");
    EXPECT_FALSE(r.metadata.user);
    r = read(R"(,"omega_max":null)", "");
    EXPECT_FALSE(r.parameters.frequency.omega_max);
    r = read(R"(,"peak_memory":null)", "");
    EXPECT_FALSE(r.results.timings.peak_memory);
    // An empty list, null and an absent member are distinct: [] gives a present empty vector,
    // while null and absence both give none.
    r = read(R"("functions":null)", R"("functions":[])");
    ASSERT_TRUE(r.basis.functions);
    EXPECT_TRUE(r.basis.functions->empty());
    EXPECT_FALSE(read(R"(,"functions":null)", "").basis.functions);
    // Lengths are not compared.
    r = read(R"("natoms":2,"symbols":["H","H"],"atomic_numbers":[1,1],"coordinates":[[0,0,0],[0,0,0.74]])",
             R"("natoms":5,"symbols":["H","H"],"atomic_numbers":[1,1,1],"coordinates":[])");
    EXPECT_EQ(r.molecule.natoms, 5u);
    // Members in another order, and extra members, anywhere.
    r = read(R"({"energy":-1.1,"orbital_energies":[-0.5,0.6],"occupations":[2,0],"homo":0,"lumo":1,"mo_coefficients":null})",
             R"({"extra":{"a":[1,{"b":null}]},"lumo":1,"homo":0,"occupations":[2,0],"orbital_energies":[-0.5,0.6],"energy":-1.1})");
    EXPECT_EQ(r, deserialize_data_json(kBase));
    // Array forms, mixed with objects; optional members given as null.
    r = read(R"({"energy":-1.1,"orbital_energies":[-0.5,0.6],"occupations":[2,0],"homo":0,"lumo":1,"mo_coefficients":null})",
             R"([-1.1,[-0.5,0.6],[2,0],0,1,null])");
    EXPECT_EQ(r, deserialize_data_json(kBase));
    r = read(R"({"total_time":0,"components":{},"peak_memory":null})", R"([0,{},null])");
    EXPECT_EQ(r, deserialize_data_json(kBase));
    // Calculation type as a one-member object.
    EXPECT_EQ(read(R"("G0W0")", R"({"BSE":null})").parameters.calculation_type, CalculationType::BSE);
    EXPECT_EQ(read(R"("G0W0")", R"( { "GWBSE" : null } )").parameters.calculation_type, CalculationType::GWBSE);
    // Maps keep the last value of a repeated key; custom keeps number kinds and sorts nested objects.
    r = read(R"("components":{})", R"("components":{"a":1.0,"a":2.0})");
    EXPECT_EQ(r.results.timings.components, (std::map<std::string, double>{{"a", 2.0}}));
    // The second "k" replaces the first. Inside it, z is 1 and then -0, so the float -0 stays. y
    // keeps the signed-integer kind and c the float kind.
    r = read(R"("custom":{})", R"("custom":{"k":1,"k":{"z":1,"b":{"y":-5,"c":1.0},"z":-0}})");
    ASSERT_EQ(r.metadata.custom.size(), 1u);
    const auto& k = std::get<JsonValue::Object>(r.metadata.custom.at("k").value);
    EXPECT_EQ(k.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<double>(k.at("z").value));
    const auto& b = std::get<JsonValue::Object>(k.at("b").value);
    EXPECT_EQ(std::get<std::int64_t>(b.at("y").value), -5);
    EXPECT_EQ(std::get<double>(b.at("c").value), 1.0);
    // Written nested objects list keys in sorted order, b before z and c before y, and -0 appears
    // as -0.0.
    const std::string text = serialize_data_json(r);
    EXPECT_NE(text.find(R"("k": {
        "b": {
          "c": 1.0,
          "y": -5
        },
        "z": -0.0
      })"),
              std::string::npos)
        << text;
    // The whole record as an array of its five records.
    std::string as_array = kBase;
    // The opening "{\"metadata\":" becomes "[", and each later "\n\"name\":" becomes a bare
    // newline. The final '}' then becomes ']', giving an array of the five records.
    for (const char* key : {"{\"metadata\":", "\n\"molecule\":", "\n\"basis\":", "\n\"parameters\":", "\n\"results\":"})
        as_array = replaced(as_array, key, key[0] == '{' ? "[" : "\n");
    as_array.back() = ']';
    EXPECT_EQ(deserialize_data_json(as_array), deserialize_data_json(kBase));
    // Cuts the last record off. The position is past the closing ']', so the search starts at the
    // last byte.
    const std::string four = as_array.substr(0, as_array.rfind(",\n")) + "]";
    EXPECT_EQ(read_error(four), "invalid length 4, expected struct TavrelData with 5 elements" +
                                    after(four, "]", four.size() - 1));
}

// ------------------------------------------------------------------ files

TEST(RecordJsonFile, WriteThenRead) {
    // The file first holds 10000 bytes, longer than the record, so stale bytes would show if the
    // write did not replace the whole content.
    ScratchDir dir;
    const std::string path = dir.file("r.json");
    spit(path, std::string(10000, 'x'));
    const TavrelData r = full_record();
    write_record_json(path, r);
    const std::string bytes = slurp(path);
    EXPECT_EQ(bytes, serialize_data_json(r));
    // No trailing newline is written after the closing brace.
    EXPECT_EQ(bytes.back(), '}');
    EXPECT_EQ(read_record_json(path), r);
}

// A write that fails serialization must keep the earlier content of the file.
TEST(RecordJsonFile, RefusedWriteLeavesFileAlone) {
    ScratchDir dir;
    const std::string path = dir.file("r.json");
    write_record_json(path, small_record());
    const std::string before = slurp(path);
    TavrelData bad = full_record();
    // z_factors is a required list, so NaN there makes the writer refuse.
    bad.results.gw->z_factors = {kNaN};
    try {
        write_record_json(path, bad);
        ADD_FAILURE();
    } catch (const IoFailure& e) {
        EXPECT_EQ(e.message(), "non-finite value in field `results.gw.z_factors[0]`");
    }
    EXPECT_EQ(slurp(path), before);
    // Nothing else was left in the directory.
    EXPECT_EQ(std::system(("test $(ls -A '" + dir.path().string() + "' | wc -l) -eq 1").c_str()), 0);
}

TEST(RecordJsonFile, OsErrors) {
    ScratchDir dir;
    // Returns the IoFailure message, or "<no error>" if the call succeeds.
    const auto message = [](auto&& f) {
        try {
            f();
        } catch (const IoFailure& e) {
            return e.message();
        }
        return std::string("<no error>");
    };
    const std::string missing_dir = dir.file("no/such/r.json");
    // Messages give the system text followed by "(os error N)" with the error number.
    EXPECT_EQ(message([&] { write_record_json(missing_dir, small_record()); }),
              "No such file or directory (os error 2)");
    EXPECT_EQ(message([&] { (void)read_record_json(missing_dir); }), "No such file or directory (os error 2)");
    EXPECT_EQ(message([&] { (void)read_record_json(dir.path().string()); }), "Is a directory (os error 21)");
    // The embedded NUL is refused as a path error for both writing and reading.
    const std::string nul = dir.file("a") + std::string(1, '\0') + "b";
    EXPECT_EQ(message([&] { write_record_json(nul, small_record()); }), "file name contained an unexpected NUL byte");
    EXPECT_EQ(message([&] { (void)read_record_json(nul); }), "file name contained an unexpected NUL byte");
    // After the failures above the directory must still be empty, so no failed write created a
    // file.
    EXPECT_EQ(std::system(("test $(ls -A '" + dir.path().string() + "' | wc -l) -eq 0").c_str()), 0);
    const std::string latin1 = dir.file("latin1.json");
    // The lone byte 0xe9 is not valid UTF-8, so reading the file fails before parsing.
    spit(latin1, "{\"x\":\"\xe9\"}");
    EXPECT_EQ(message([&] { (void)read_record_json(latin1); }), "stream did not contain valid UTF-8");
    const std::string empty = dir.file("empty.json");
    spit(empty, "");
    // An empty file fails with the same message as empty text.
    EXPECT_EQ(message([&] { (void)read_record_json(empty); }), "EOF while parsing a value at line 1 column 0");
}

// Hostile text: cut and altered documents either read or fail with a reader message, never worse.
TEST(RecordJson, MangledDocumentsFailCleanly) {
    // The full record gives the longest document, so the edits hit every kind of member.
    const std::string doc = serialize_data_json(full_record());
    const std::string bytes = "{}[]\",:\\0-1e.9nutfx \n\x01\xc3\xa9";
    std::uint64_t x = 88172645463325252ull;
    // The same shift-and-xor step as RandomDoublesReadBackExactly, with its own starting value, so
    // every run applies the same edits.
    const auto next = [&] { return x ^= x << 13, x ^= x >> 7, x ^= x << 17; };
    for (int k = 0; k < 3000; ++k) {
        std::string text = doc;
        // One to three edits per case: replace one byte, erase 1 to 8 bytes, or insert one byte.
        // The bytes come from the set above.
        const int edits = 1 + static_cast<int>(next() % 3);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = next() % text.size();
            switch (next() % 3) {
                case 0: text[at] = bytes[next() % bytes.size()]; break;
                case 1: text.erase(at, 1 + next() % 8); break;
                default: text.insert(at, 1, bytes[next() % bytes.size()]);
            }
        }
        // Every seventh case is also truncated at a random length.
        if (k % 7 == 0) text.resize(next() % text.size());
        try {
            (void)deserialize_data_json(text);
        } catch (const IoFailure& e) {
            // Reading may succeed. If it fails, the IoFailure must carry a message. Any other
            // exception type escapes and fails the test.
            EXPECT_FALSE(e.message().empty());
        }
    }
}
