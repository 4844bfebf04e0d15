// generate_mock_mo_coefficients: reproducible orthonormal MO coefficients as test data.
#include "bindings/common/arrays.hpp"
#include "bindings/src/entries.hpp"
#include "df/mock_mo.hpp"
#include "logging/logging.hpp"

namespace tavrel::bind {

namespace {

// n_ao and n_mo are parsed as sizes and seed as an unsigned 64-bit integer, each by position or
// keyword, and logging is set up before the coefficients are generated.
py::object generate_mock_mo_coefficients(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"generate_mock_mo_coefficients", {"n_ao", "n_mo", "seed"}, 3};
    return guarded([&] {
        auto [n_ao, n_mo, seed] = parse<USize, USize, U64>(spec, args, kwargs);
        (void)logging::init_logging();
        // Declared outside the try block so that the matrix outlives it and can be handed to NumPy
        // after the catch.
        ArrayD c;
        try {
            c = df::generate_mock_mo_coefficients(n_ao, n_mo, seed);
        } catch (const CoreError& err) {
            // The one input error: more MOs than AOs.
            if (err.kind() == CoreError::Kind::InvalidInput) raise_value_error(err.message());
            throw;
        }
        return py::object(to_numpy(std::move(c)));
    });
}

}  // namespace

const FunctionDef kGenerateMockMoCoefficientsDef{
    "generate_mock_mo_coefficients",
    "generate_mock_mo_coefficients(n_ao, n_mo, seed)\n--\n\n"
    "Generate mock orthonormal MO coefficients for testing\n\n"
    "Args:\n"
    "    n_ao: Number of atomic orbitals\n"
    "    n_mo: Number of molecular orbitals\n"
    "    seed: Random seed for reproducibility\n\n"
    "Returns:\n"
    "    2D numpy array of shape (n_ao, n_mo) with orthonormal coefficients",
    generate_mock_mo_coefficients};

}  // namespace tavrel::bind
