// transform_to_mo_basis and transform_3center_mo: (μν|P) to the occupied-virtual block (ia|P). The arrays
// are read in place with their own strides; the result is handed to NumPy without a copy.
#include "bindings/common/arrays.hpp"
#include "bindings/src/entries.hpp"
#include "df/mo_transform.hpp"
#include "logging/logging.hpp"

namespace tavrel::bind {

namespace {

// Parses one 3-D and two 2-D float64 arrays, given by position or keyword, and sets up logging
// before the transform. Any core failure comes back with "Failed to transform to MO basis: "
// placed in front of its text.
py::object transform_to_mo_basis(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"transform_to_mo_basis", {"j3c_ao", "c_occ", "c_vir"}, 3};
    return guarded([&] {
        auto [j3c, c_occ, c_vir] = parse<ArrayF64<3>, ArrayF64<2>, ArrayF64<2>>(spec, args, kwargs);
        (void)logging::init_logging();
        auto iap = with_prefix("Failed to transform to MO basis: ",
                               [&] { return df::transform_mo_3center(j3c, c_occ, c_vir); });
        // The (ia|P) array is moved into to_numpy, so it is not copied again here.
        return py::object(to_numpy(std::move(iap)));
    });
}

// Does the same transform but passes the Python argument names to the core call. Unlike
// transform_to_mo_basis, it neither sets up logging nor adds a prefix.
py::object transform_3center_mo(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"transform_3center_mo", {"j3c", "mo_occ", "mo_vir"}, 3};
    return guarded([&] {
        auto [j3c, mo_occ, mo_vir] = parse<ArrayF64<3>, ArrayF64<2>, ArrayF64<2>>(spec, args, kwargs);
        // A core failure reads as its bare text form.
        auto iap = df::transform_mo_3center(j3c, mo_occ, mo_vir, {"j3c", "mo_occ", "mo_vir"});
        return py::object(to_numpy(std::move(iap)));
    });
}

}  // namespace

// Each docstring begins with "name(signature)\n--\n\n", which CPython reads as the function's text
// signature and leaves out of the help text.
const FunctionDef kTransformToMoBasisDef{
    "transform_to_mo_basis",
    "transform_to_mo_basis(j3c_ao, c_occ, c_vir)\n--\n\n"
    "Transform 3-center integrals to MO basis\n\n"
    "Args:\n"
    "    j3c_ao: 3-center AO integrals of shape (n_ao, n_ao, n_aux)\n"
    "    c_occ: Occupied MO coefficients of shape (n_ao, n_occ)\n"
    "    c_vir: Virtual MO coefficients of shape (n_ao, n_vir)\n\n"
    "Returns:\n"
    "    2D numpy array of shape (n_occ*n_vir, n_aux)",
    transform_to_mo_basis};

const FunctionDef kTransform3centerMoDef{
    "transform_3center_mo",
    "transform_3center_mo(j3c, mo_occ, mo_vir)\n--\n\n"
    "Transform 3-center integrals to MO basis\n"
    "Returns 2D array of shape (n_occ*n_vir, n_aux)\n\n"
    "This function uses **zero-copy** data transfer from Python to Vorn via\n"
    "numpy array views, avoiding expensive memory copies for large tensors.",
    transform_3center_mo};

}  // namespace tavrel::bind
