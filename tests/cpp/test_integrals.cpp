// The built-in molecules and mock sets, the integral error texts, and the checks that stand between the
// libcint tables and libcint (Python compares the integrals themselves with PySCF's driver).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integrals/molecules.hpp"
#include "integrals/three_center.hpp"

namespace in = tavrel::integrals;

namespace {

// Spells a set as one letter per shell by indexing "spdf" with the angular momentum, so shells of
// momentum 0, 0, 1 read "ssp"; the rows below use only s, p and d.
std::string kinds(const in::BasisSet& set) {
    std::string s;
    for (const auto& sh : set.shells) s += "spdf"[sh.angular_momentum];
    return s;
}

// Runs f and returns the message of an IntegralFailure it throws, or "no error" if f returns
// normally; any other exception leaves the test.
std::string failure_text(auto&& f) {
    try {
        f();
    } catch (const in::IntegralFailure& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

// The spaces in each expected string only group shells for reading and are erased before
// comparing. The spherical count differs only where d shells appear: for the H2O auxiliary set
// "spds sps ss", Cartesian functions are 1+3+6+1 + 1+3+1 + 1+1 = 18, and each d gives 5 instead of
// 6, so 17.
TEST(Integrals, MockSetsOfTheMolecules) {
    struct Row {
        const char* name;
        bool aux;
        const char* shells;
        std::size_t n, spherical;
    };
    // The "Ar" and lowercase "co" rows, even with aux set, expect exactly the CO set without aux.
    for (const Row& r : {Row{"H2O", false, "sssps s", 8, 8}, Row{"CO", false, "sssps sss", 10, 10},
                         Row{"NH3", false, "sssps sp", 11, 11},
                         Row{"C6H6", false, "sssp ssp ssp ssp ssp ssp ssp", 36, 36},
                         Row{"H2O", true, "spds sps ss", 18, 17}, Row{"CO", true, "spds sps ssss", 20, 19},
                         Row{"NH3", true, "spds spds s", 23, 21},
                         Row{"C6H6", true, "spds spds spds spds spds spds spss", 72, 66},
                         Row{"Ar", true, "sssps sss", 10, 10}, Row{"co", true, "sssps sss", 10, 10},
                         Row{"CO", false, "sssps sss", 10, 10}}) {
        const in::BasisSet set = in::select_mock_basis(r.name, r.aux);
        std::string want = r.shells;
        std::erase(want, ' ');
        EXPECT_EQ(kinds(set), want) << r.name << r.aux;
        EXPECT_EQ(set.n_functions, r.n) << r.name << r.aux;
        EXPECT_EQ(in::spherical_function_count(set), r.spherical) << r.name << r.aux;
        // The set is named "RI" only when it is auxiliary and holds a d shell; the auxiliary rows
        // without d ("Ar", "co") are still "STO-3G".
        EXPECT_EQ(set.name, r.aux && want.find('d') != std::string::npos ? "RI" : "STO-3G") << r.name;
        for (std::size_t k = 0; k < set.shells.size(); ++k) {
            // Shells are expected on atoms 0, 1, 2, 0, 1, ... by position alone, whatever the
            // molecule.
            EXPECT_EQ(set.shells[k].atom_index, k % 3);
            EXPECT_EQ(set.shells[k].exponents.size(), set.shells[k].coefficients.size());
            // RI shells carry five primitives and the others three, with one coefficient per
            // exponent.
            EXPECT_EQ(set.shells[k].exponents.size(), set.name == "RI" ? 5u : 3u);
        }
    }
}

TEST(Integrals, SmallMockSets) {
    // Up to four functions the set is all s shells; at six it is three s shells and one p, which
    // is 3 + 3 = 6 functions.
    for (std::size_t n : {1u, 2u, 3u, 4u}) EXPECT_EQ(kinds(in::build_mock_ao_basis(n)), std::string(n, 's'));
    EXPECT_EQ(kinds(in::build_mock_ao_basis(6)), "sssp");
    for (const in::BasisSet& s : {in::build_mock_ao_basis(0), in::build_mock_aux_basis(0)}) {
        EXPECT_TRUE(s.shells.empty());
        EXPECT_EQ(s.n_functions, 0u);
    }
    // For every size from 1 to 39 both builders return exactly the requested function count.
    for (std::size_t n = 1; n < 40; ++n) {
        EXPECT_EQ(in::build_mock_ao_basis(n).n_functions, n);
        EXPECT_EQ(in::build_mock_aux_basis(n).n_functions, n);
    }
}

// build_test_molecule matches names by case, so "co" finds nothing, although select_mock_basis
// accepted "co" above.
TEST(Integrals, Molecules) {
    const auto c6h6 = in::build_test_molecule("C6H6");
    ASSERT_TRUE(c6h6);
    EXPECT_EQ(c6h6->atoms.size(), 12u);
    EXPECT_EQ(c6h6->atoms[7].position[1], 4.55516);
    EXPECT_EQ(c6h6->atoms[0].atomic_number, 6);
    EXPECT_EQ(in::build_test_molecule("NH3")->atoms[2].position[0], 1.65);
    EXPECT_FALSE(in::build_test_molecule("co"));
    in::Molecule anonymous = *in::build_test_molecule("CO");
    anonymous.name.reset();
    // With the name cleared, display_name falls back to "Unknown".
    EXPECT_EQ(anonymous.display_name(), "Unknown");
}

// debug() mimics a derived debug form: one line by default, and with true one field per line,
// four-space indent and a trailing comma; embedded quotes are escaped with a backslash.
TEST(Integrals, ErrorTexts) {
    EXPECT_EQ(in::IntegralError::initialization("x").text(), "Failed to initialize libcint: x");
    EXPECT_EQ(in::IntegralError::computation("x").text(), "Integral computation failed: x");
    EXPECT_EQ(in::IntegralError::invalid_basis("x").text(), "Invalid basis set: x");
    const auto dm = in::IntegralError::dimension_mismatch("[n_ao, n_ao, n_aux]", "[8, 8]");
    EXPECT_EQ(dm.text(), "Dimension mismatch: expected [n_ao, n_ao, n_aux], got [8, 8]");
    EXPECT_EQ(dm.debug(), "DimensionMismatch { expected: \"[n_ao, n_ao, n_aux]\", actual: \"[8, 8]\" }");
    EXPECT_EQ(dm.debug(true), "DimensionMismatch {\n    expected: \"[n_ao, n_ao, n_aux]\",\n    actual: \"[8, 8]\",\n}");
    EXPECT_EQ(in::IntegralError::invalid_basis("a \"b\"").debug(), "InvalidBasis(\"a \\\"b\\\"\")");
    const tavrel::CoreError core =
        in::TwoCenterError::computation("2-center integrals contain non-finite values").into_core();
    EXPECT_EQ(core.text(), "Numerical error: Integral computation failed: 2-center integrals contain non-finite values");
    EXPECT_EQ(in::TwoCenterError::invalid_molecule("m").text(), "Invalid molecule: m");
    EXPECT_EQ(in::TwoCenterError::dimension_mismatch("(2, 2)", "(2, 3)").text(),
              "Dimension mismatch: expected (2, 2), got (2, 3)");
}

TEST(Integrals, TablesAndPlacement) {
    in::BasisSet ao = in::select_mock_basis("CO", false);
    // Placement on two atoms expects the shells whose position-based atom index would be 2 to move
    // to index k % 2: shell 2 goes to atom 0, shell 5 to atom 1 and shell 8 to atom 0.
    in::place_on_molecule(ao, 2);
    for (std::size_t k = 0; k < ao.shells.size(); ++k)
        EXPECT_EQ(ao.shells[k].atom_index, k % 3 < 2 ? k % 3 : k % 2) << k;
    const in::Molecule co = *in::build_test_molecule("CO");
    const in::LibcintTables t = in::build_libcint_arrays(co.atoms, ao.shells);
    // atm[1] is atom 0's coordinate offset: the coordinates start at env slot 20, after the
    // reserved slots, so atom 1's z lies at 20 + 3 + 2.
    EXPECT_EQ(t.natm(), 2u);
    EXPECT_EQ(t.atm[1], 20);
    EXPECT_EQ(t.env[20 + 3 + 2], 2.13);
    EXPECT_EQ(t.bas[5], 26);  // first exponent after the 20 reserved slots and two coordinate triples
    // Shell 0's three exponents occupy slots 26..28, so its coefficients start at 29.
    EXPECT_EQ(t.bas[6], 29);
    const in::LibcintTables both = in::combine_tables(t, t);
    EXPECT_EQ(both.nbas(), 2 * t.nbas());
    // Combining appends the second tables, so their env offsets move up by the first env's length.
    EXPECT_EQ(both.bas[t.bas.size() + 5], 26 + static_cast<int>(t.env.size()));
    EXPECT_NO_THROW(in::check_tables(both));
}

// env length 53 = 20 + 9 + 4 × 6. Shell 2's exponents start at 29 + 2 × 6 = 41 and its
// coefficients at 44. An offset of 51 fails because three values would need slots 51..53 and env
// ends at 52; atom 1's coordinates at 51 fail the same way.
TEST(Integrals, OutOfRangeIndicesAreRefused) {
    const in::Molecule h2o = *in::build_test_molecule("H2O");
    // Four s shells on three atoms: env holds 20 reserved slots, 9 coordinates and 6 values per shell.
    const in::LibcintTables good = in::build_libcint_arrays(h2o.atoms, in::build_mock_ao_basis(4).shells);
    ASSERT_NO_THROW(in::check_tables(good));
    struct Case {
        std::size_t slot;  // index into bas (shell 2) or atm (atom 1)
        bool atm;
        int value;
        const char* text;
    };
    for (const Case& c :
         {Case{0, false, 3, "Invalid basis set: shell 2 names atom 3, but the molecule has 3 atoms"},
          Case{0, false, -1, "Invalid basis set: shell 2 names atom -1, but the molecule has 3 atoms"},
          Case{1, false, 16, "Invalid basis set: shell 2 has angular momentum 16 outside 0..15"},
          Case{2, false, 0, "Invalid basis set: shell 2 has 0 primitives and 1 contractions (1..64 each)"},
          Case{6, false, 1000, "Invalid basis set: shell 2 has its primitives at env offsets 41 and 1000, outside env (length 53)"},
          Case{6, false, 51, "Invalid basis set: shell 2 has its primitives at env offsets 41 and 51, outside env (length 53)"},
          Case{5, false, -3, "Invalid basis set: shell 2 has its primitives at env offsets -3 and 44, outside env (length 53)"},
          Case{1, true, 51, "Invalid basis set: atom 1 has its coordinates at env offset 51, outside env (length 53)"}}) {
        in::LibcintTables t = good;
        (c.atm ? t.atm[1 * in::kAtmSlots + c.slot] : t.bas[2 * in::kBasSlots + c.slot]) = c.value;
        EXPECT_EQ(failure_text([&] { in::check_tables(t); }), c.text);
    }
}

TEST(Integrals, RefusedTablesNeverReachLibcint) {
    // The stubs are captureless lambdas, so the counter is static for them to reach it. Any call
    // to a libcint function would make it nonzero.
    static int calls = 0;
    in::LibcintApi api;
    api.int3c2e_optimizer = [](in::CintOpt**, int*, int, int*, int, double*) { ++calls; };
    api.int3c2e_sph = [](double*, int*, int*, int*, int, int*, int, double*, in::CintOpt*, double*) { return ++calls; };
    api.del_optimizer = [](in::CintOpt**) { ++calls; };
    // H2O's AO set has six shells ("sssps s"), so auxiliary shell 4 is shell 10 in the combined
    // tables that the error names.
    in::BasisSet aux = in::select_mock_basis("H2O", true);
    aux.shells[4].angular_momentum = 16;
    const in::IntegralEngine engine(*in::build_test_molecule("H2O"), in::select_mock_basis("H2O", false), aux);
    EXPECT_EQ(failure_text([&] { engine.compute_3center(api); }),
              "Invalid basis set: shell 10 has angular momentum 16 outside 0..15");
    EXPECT_EQ(calls, 0);
}

TEST(Integrals, LoadingLibcint) {
    // Only the prefix is fixed: rfind at position 0 tests that the message starts with it, and the
    // loader's own reason follows.
    EXPECT_EQ(failure_text([] { in::load_libcint("/nonexistent/libcint.so"); }).rfind(
                  "Failed to initialize libcint: cannot load /nonexistent/libcint.so: ", 0),
              0u);
    // libc.so.6 loads but lacks the symbol, so the message names the missing function instead.
    EXPECT_EQ(failure_text([] { in::load_libcint("libc.so.6"); }),
              "Failed to initialize libcint: libc.so.6 has no function int3c2e_sph");
}
