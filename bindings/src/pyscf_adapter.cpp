// The native side of the PySCF adapter: the orbital count of a PySCF molecule, and two placeholders that
// point to PySCF's own density fitting.
#include <cstdint>

#include "bindings/src/entries.hpp"

namespace tavrel::bind {

namespace {

// Reads `nao` from the single argument `mol` and returns the pair (nao, 3 * nao) as Python
// integers; nothing else of the object is read.
py::object parse_pyscf_mol(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"parse_pyscf_mol", {"mol"}, 1};
    // The body runs under the common guard, and parse checks the call against spec before `mol` is
    // touched.
    return guarded([&] {
        auto [mol] = parse<Object>(spec, args, kwargs);
        // Any object with an integer `nao`; AttributeError, TypeError and OverflowError pass through.
        const std::uint64_t nao = convert_value<U64>(mol.attr("nao"));
        // Both numbers come from the 64-bit value: nao = 10 gives (10, 30), while nao = 2^63 gives
        // (2^63, 2^63) because 3 * 2^63 wraps past 2^64.
        return py::object(py::make_tuple(py::int_(nao), py::int_(nao * 3)));  // modulo 2^64
    });
}

// Sets NotImplementedError with the given text as the pending Python error, then throws
// error_already_set so it leaves through the guard as that Python exception.
[[noreturn]] void raise_not_implemented(const char* text) {
    PyErr_SetString(PyExc_NotImplementedError, text);
    throw py::error_already_set();
}

py::object compute_2center_pyscf(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"compute_2center_pyscf", {"_auxmol"}, 1};
    // The lambda names py::object as its return type because it never returns a value;
    // raise_not_implemented always throws.
    return guarded([&]() -> py::object {
        // The argument is still parsed and dropped, so a call with wrong arguments fails with the
        // parse error rather than NotImplementedError.
        parse<Object>(spec, args, kwargs);
        raise_not_implemented(
            "Direct 2-center integral computation from Vorn is not yet implemented. Use PySCF's native density "
            "fitting in Python (validated to < 1e-14). See tavrel.pyscf_adapter.PySCFAdapter for production "
            "implementation.");
    });
}

py::object compute_3center_pyscf(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"compute_3center_pyscf", {"_mol", "_auxmol"}, 2};
    return guarded([&]() -> py::object {
        // As in the 2-center stub, both arguments are parsed and dropped before the error is
        // raised.
        parse<Object, Object>(spec, args, kwargs);
        raise_not_implemented(
            "Direct 3-center integral computation from Vorn is not yet implemented. Use PySCF's native density "
            "fitting in Python (validated to < 1e-14). See tavrel.pyscf_adapter.PySCFAdapter for production "
            "implementation.");
    });
}

}  // namespace

// Each docstring opens with "name(params)" followed by a "--" line and a blank line, the form
// CPython takes as the text signature shown by inspect.
const FunctionDef kParsePyscfMolDef{
    "parse_pyscf_mol",
    "parse_pyscf_mol(mol)\n--\n\n"
    "Parse PySCF molecule object to extract basis information",
    parse_pyscf_mol};

const FunctionDef kCompute2centerPyscfDef{
    "compute_2center_pyscf",
    "compute_2center_pyscf(_auxmol)\n--\n\n"
    "Compute 2-center integrals (P|Q) for PySCF auxiliary basis\n\n"
    "**Note**: This function is not yet implemented for production use.\n"
    "For S2.5 (PySCF Adapter & MO Transformation), DF tensor computation\n"
    "is performed in Python using PySCF's native density fitting capabilities,\n"
    "which has been validated to < 1e-14 tolerance.\n\n"
    "To compute 2-center integrals, use Python:\n"
    "```python\n"
    "import pyscf.df\n"
    "v_pq = auxmol.intor('int2c2e')  # PySCF native implementation\n"
    "```",
    compute_2center_pyscf};

const FunctionDef kCompute3centerPyscfDef{
    "compute_3center_pyscf",
    "compute_3center_pyscf(_mol, _auxmol)\n--\n\n"
    "Compute 3-center integrals (μν|P) for PySCF molecule\n\n"
    "**Note**: This function is not yet implemented for production use.\n"
    "For S2.5 (PySCF Adapter & MO Transformation), 3-center integrals are\n"
    "computed in Python using PySCF's native density fitting, which has been\n"
    "validated to < 1e-14 tolerance.\n\n"
    "To compute 3-center integrals, use Python:\n"
    "```python\n"
    "import pyscf.df\n"
    "j3c = df.incore.aux_e2(mol, auxmol, intor='int3c2e')  # PySCF native\n"
    "```",
    compute_3center_pyscf};

}  // namespace tavrel::bind
