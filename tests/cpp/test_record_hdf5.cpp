/*
 * Tests the HDF5 record writer and reader and the JSON helpers they use. Each test builds a
 * three-atom record with water(), writes it under the scratch directory and checks the read-back
 * record, the exact bytes, or the IoFailure message. Wrapped failures are also checked through
 * cause().
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>

#include "io/error.hpp"
#include "io/hdf5_io.hpp"
#include "io/record_json.hpp"
#include "io/record.hpp"

#include "scratch.hpp"

namespace io = tavrel::io;
namespace fs = std::filesystem;
using io::IoFailure;
using io::JsonValue;

namespace {

// Uses path(), slurp() and dir_ from ScratchTest to place and inspect files in a per-test scratch
// directory.
class RecordHdf5 : public ScratchTest {};

io::TavrelData water() {
    io::MoleculeInput mol;
    mol.natoms = 3;
    mol.symbols = {"O", "H", "H"};
    mol.atomic_numbers = {8, 1, 1};
    mol.coordinates = {{0.0, 0.0, 0.1}, {0.0, 0.7, -0.4}, {0.0, -0.7, -0.4}};
    mol.multiplicity = 1;
    io::BasisSetData basis{"def2-SVP", 24, "def2-SVP-RI", 84, std::nullopt};
    io::CalculationParams params;
    params.frequency.grid_type = "gl";
    io::TavrelData d = io::create_record(mol, basis, params);
    // A fixed timestamp with a nonzero nanosecond part keeps round trips comparable and checks
    // that nanoseconds survive.
    d.metadata.timestamp = {1714564800, 123456789};
    return d;
}

// Returns the message of an IoFailure thrown by f, or "<no failure>" when f returns; other
// exception types pass through.
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const IoFailure& e) {
        return e.message();
    }
    return "<no failure>";
}

}  // namespace

TEST_F(RecordHdf5, RoundTripWithCustomValuesAndNanoseconds) {
    io::TavrelData d = water();
    // The keys are out of order and the string holds a control character and a quote, to exercise
    // ordering and escaping in the stored custom text.
    JsonValue::Object nested{{"z", JsonValue{std::uint64_t{1}}}, {"b", JsonValue{std::string("t\x01\"")}}};
    // The uint64 maximum and int64 minimum check that integers come back exactly and not through
    // double.
    d.metadata.custom = {{"run", JsonValue{nested}},
                         {"big", JsonValue{std::numeric_limits<std::uint64_t>::max()}},
                         {"neg", JsonValue{std::numeric_limits<std::int64_t>::min()}},
                         {"list", JsonValue{JsonValue::Array{JsonValue{0.5}, JsonValue{true}, JsonValue{}}}}};
    io::write_record_hdf5(path("r.h5"), d);
    const io::TavrelData back = io::read_record_hdf5(path("r.h5"));
    EXPECT_EQ(back, d);
}

TEST_F(RecordHdf5, CompactCustomText) {
    std::map<std::string, JsonValue> custom = {
        {"b", JsonValue{JsonValue::Object{{"y", JsonValue{2.5}}, {"x", JsonValue{std::int64_t{-1}}}}}},
        {"a", JsonValue{JsonValue::Array{JsonValue{std::nan("")}, JsonValue{-HUGE_VAL},
                                         JsonValue{std::string("\n")}}}}};
    // Keys come out sorted, NaN and -inf are written as null, and the newline is escaped.
    EXPECT_EQ(io::compact_custom_json(custom), R"({"a":[null,null,"\n"],"b":{"x":-1,"y":2.5}})");
    EXPECT_EQ(io::compact_custom_json({{"a", JsonValue{std::uint64_t{1}}}}), R"({"a":1})");
}

TEST_F(RecordHdf5, YearsOutsideFourDigitsAreRefusedBeforeTheFileIsTouched) {
    const std::string target = path("r.h5");
    io::write_record_hdf5(target, water());
    const std::string before = slurp(target);
    // 10000-01-01 and the last second of year -1
    for (const std::int64_t seconds : {std::int64_t{253402300800}, std::int64_t{-62167219201}}) {
        io::TavrelData d = water();
        d.metadata.timestamp = {seconds, 0};
        EXPECT_EQ(message_of([&] { io::write_record_hdf5(target, d); }), "timestamp year out of range");
        // A refused write leaves the existing file byte-for-byte unchanged.
        EXPECT_EQ(slurp(target), before);
    }
    // Exactly one entry remains, so the refused writes left no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(RecordHdf5, OuterMessagesWrapTheirReason) {
    try {
        io::write_record_hdf5(path("missing/r.h5"), water());
        FAIL();
    } catch (const IoFailure& e) {
        EXPECT_EQ(e.message(), "Failed to create HDF5 file");
        ASSERT_NE(e.cause(), nullptr);
        // The wrapped cause carries the operating-system reason for the missing directory.
        EXPECT_NE(e.cause()->message().find("No such file or directory"), std::string::npos);
    }
    try {
        // An offset without a colon is rejected, and the error is wrapped with a cause.
        io::parse_record_timestamp("2024-01-01T12:00:00+0100");
        FAIL();
    } catch (const IoFailure& e) {
        EXPECT_EQ(e.message(), "Failed to parse timestamp");
        ASSERT_NE(e.cause(), nullptr);
    }
}

TEST_F(RecordHdf5, CalculationTypeIsReadAsTheJsonFormReadsIt) {
    EXPECT_EQ(io::parse_calculation_type_json(" \"ScGW\"\n"), io::CalculationType::ScGW);
    EXPECT_EQ(io::parse_calculation_type_json(R"({"BSE": null})"), io::CalculationType::BSE);
    // Empty input is reported at column 0.
    EXPECT_EQ(message_of([] { io::parse_calculation_type_json(""); }), "EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(message_of([] { io::parse_calculation_type_json("\"G0W0\","); }),
              "trailing characters at line 1 column 7");
    EXPECT_EQ(message_of([] { io::parse_calculation_type_json("1"); }), "expected value at line 1 column 1");
}
