/*
 * Implements the argument matching and the converters declared in the header. match_args puts
 * positional and keyword arguments into one slot per parameter and raises TypeError in the
 * interpreter's wording for too many, unknown, duplicate or missing arguments. The converters then
 * turn a slot into a C++ value: a wrong type raises ConversionTypeError, and Python errors such as
 * OverflowError pass as py::error_already_set. Array arguments are checked for dtype, dimension
 * count and alignment, then read in place as a View over the array's own buffer.
 */
#include "bindings/common/args.hpp"

#include <unordered_set>

namespace tavrel::bind {

std::string type_name(py::handle h) { return Py_TYPE(h.ptr())->tp_name; }

std::string utf8_text(py::handle str) {
    Py_ssize_t size = 0;
    // The fast path fails when the str holds characters UTF-8 cannot carry, such as lone
    // surrogates. The error it set is cleared before encoding again with backslashreplace, so the
    // second call does not start with an exception pending.
    if (const char* s = PyUnicode_AsUTF8AndSize(str.ptr(), &size)) return std::string(s, static_cast<std::size_t>(size));
    PyErr_Clear();
    py::object bytes = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(str.ptr(), "utf-8", "backslashreplace"));
    if (!bytes) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

std::string str_text(py::handle obj) {
    py::object s = py::reinterpret_steal<py::object>(PyObject_Str(obj.ptr()));
    if (!s) throw py::error_already_set();
    return utf8_text(s);
}

namespace {

std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t k = 0; k < names.size(); ++k) {
        // Joins names in the interpreter's style: two names give 'a' and 'b'. Three give 'a', 'b',
        // and 'c', because k=1 adds ", " and k=2, the last, adds ", and ".
        if (k > 0) out += names.size() == 2 ? " and " : (k + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[k] + "'";
    }
    return out;
}

[[noreturn]] void type_error(const std::string& text) { throw py::type_error(text); }

}  // namespace

void no_args(const std::string& func, const py::args& args, const py::kwargs& kwargs) {
    // Positional and keyword arguments count together, so f(1, x=2) reports 2 given.
    const std::size_t n = args.size() + (kwargs ? kwargs.size() : 0);
    if (n > 0) type_error(func + "() takes no arguments (" + std::to_string(n) + " given)");
}

std::vector<py::object> match_args(const ArgSpec& spec, const py::args& args, const py::kwargs& kwargs) {
    const std::size_t n = spec.names.size();
    std::vector<py::object> out(n);
    if (args.size() > n) {
        // With required 1 and three names, four positional arguments give "takes from 1 to 3
        // positional arguments but 4 were given".
        const std::string takes = spec.required == n
                                      ? std::to_string(n)
                                      : "from " + std::to_string(spec.required) + " to " + std::to_string(n);
        // The singular form is used only for a single required parameter, as in "takes 1
        // positional argument".
        type_error(spec.func + "() takes " + takes + " positional argument" + (n == 1 && spec.required == n ? "" : "s") +
                   " but " + std::to_string(args.size()) + (args.size() == 1 ? " was" : " were") + " given");
    }
    for (std::size_t i = 0; i < args.size(); ++i) out[i] = args[i];
    if (kwargs) {
        for (auto item : kwargs) {
            const std::string key = str_text(item.first);
            // n marks "no parameter has this name"; keys are compared as text, so any key whose
            // str() matches a name is accepted.
            std::size_t idx = n;
            for (std::size_t k = 0; k < n; ++k)
                if (spec.names[k] == key) idx = k;
            if (idx == n) type_error(spec.func + "() got an unexpected keyword argument '" + key + "'");
            // A keyword dict cannot repeat a key, so this only catches a keyword naming a slot
            // already filled positionally, as in f(1, a=2).
            if (out[idx]) type_error(spec.func + "() got multiple values for argument '" + key + "'");
            out[idx] = py::reinterpret_borrow<py::object>(item.second);
        }
    }
    std::vector<std::string> missing;
    // Required parameters must be the first `required` names. With names a, b, c, required 2 and
    // only c given, the message lists 'a' and 'b'.
    for (std::size_t k = 0; k < spec.required; ++k)
        if (!out[k]) missing.push_back(spec.names[k]);
    if (!missing.empty())
        type_error(spec.func + "() missing " + std::to_string(missing.size()) + " required positional argument" +
                   (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
    return out;
}

namespace detail {
void raise_argument_type_error(const std::string& name, const std::string& reason) {
    throw py::type_error("argument '" + name + "': " + reason);
}
void raise_missing(const std::string& name) {
    throw py::type_error("missing required argument '" + name + "'");
}
}  // namespace detail

std::uint64_t U64::convert(py::handle h) {
    // PyNumber_Index accepts ints and objects with __index__ and refuses floats with TypeError, so
    // 2.0 is not an integer here.
    py::object idx = py::reinterpret_steal<py::object>(PyNumber_Index(h.ptr()));
    if (!idx) throw py::error_already_set();
    const unsigned long long v = PyLong_AsUnsignedLongLong(idx.ptr());
    // -1 is both a possible result and the error marker, so only a pending exception marks
    // failure; negative values raise OverflowError here.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

std::uint32_t U32::convert(py::handle h) {
    const std::uint64_t v = U64::convert(h);
    // 2**32 passes the 64-bit conversion but exceeds UINT32_MAX, so it is refused with the same
    // OverflowError text the interpreter uses.
    if (v > UINT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        throw py::error_already_set();
    }
    return static_cast<std::uint32_t>(v);
}

std::int64_t I64::convert(py::handle h) {
    py::object idx = py::reinterpret_steal<py::object>(PyNumber_Index(h.ptr()));
    if (!idx) throw py::error_already_set();
    const long long v = PyLong_AsLongLong(idx.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

std::int32_t I32::convert(py::handle h) {
    const std::int64_t v = I64::convert(h);
    if (v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        throw py::error_already_set();
    }
    return static_cast<std::int32_t>(v);
}

double F64::convert(py::handle h) {
    // PyFloat_AsDouble takes floats and anything with __float__ or __index__; -1.0 is also a valid
    // value, hence the PyErr_Occurred check.
    const double v = PyFloat_AsDouble(h.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

bool Bool::convert(py::handle h) {
    // Only True and False, or NumPy's bool scalar recognised by type name, are accepted; ints such
    // as 0 and 1 are refused.
    if (PyBool_Check(h.ptr())) return h.ptr() == Py_True;
    if (type_name(h) == std::string("numpy.bool") || type_name(h) == std::string("numpy.bool_")) {
        // PyObject_IsTrue returns -1 on error, which is raised rather than read as a value.
        const int t = PyObject_IsTrue(h.ptr());
        if (t < 0) throw py::error_already_set();
        return t == 1;
    }
    throw ConversionTypeError{"'" + type_name(h) + "' object cannot be converted to 'bool'"};
}

std::string Str::convert(py::handle h) {
    if (!PyUnicode_Check(h.ptr())) throw ConversionTypeError{"'" + type_name(h) + "' object cannot be converted to 'str'"};
    return utf8_text(h);
}

std::string Utf8::convert(py::handle h) {
    if (!PyUnicode_Check(h.ptr())) throw ConversionTypeError{"'" + type_name(h) + "' object cannot be converted to 'str'"};
    Py_ssize_t size = 0;
    // Unlike Str, no escaping happens: a str with lone surrogates makes this call fail, and its
    // UnicodeEncodeError is raised.
    const char* s = PyUnicode_AsUTF8AndSize(h.ptr(), &size);
    if (!s) throw py::error_already_set();
    return std::string(s, static_cast<std::size_t>(size));
}

py::handle DictReader::get(const char* key) {
    // A null result without a pending error means the key is absent; the returned value is a
    // borrowed reference.
    PyObject* v = PyDict_GetItemWithError(dict_.ptr(), py::str(key).ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    if (v) CallScope::current().keep(v);  // before any Python code can drop the dictionary's reference
    return v;
}

py::dict Dict::convert(py::handle h) {
    if (!PyDict_Check(h.ptr())) throw ConversionTypeError{"'" + type_name(h) + "' object cannot be converted to 'dict'"};
    return py::reinterpret_borrow<py::dict>(h);
}

namespace {

template <class T>
View<T> as_view(py::handle h, int ndim, const char* dtype_name) {
    const std::string want = std::string("a numpy.ndarray of dtype ") + dtype_name + " with " + std::to_string(ndim) +
                             " dimension" + (ndim == 1 ? "" : "s");
    if (!py::isinstance<py::array>(h)) throw ConversionTypeError{"expected " + want + ", got " + type_name(h)};
    auto arr = py::reinterpret_borrow<py::array>(h);
    // Identity is tried before equality, so an equal dtype held by a different object is still
    // accepted.
    if (!arr.dtype().is(py::dtype::of<T>()) && !arr.dtype().equal(py::dtype::of<T>()))
        throw ConversionTypeError{"expected " + want + ", got an array of dtype " + str_text(arr.dtype())};
    if (arr.ndim() != ndim)
        throw ConversionTypeError{"expected " + want + ", got an array with " + std::to_string(arr.ndim()) +
                                  " dimension" + (arr.ndim() == 1 ? "" : "s")};
    // Elements are read through typed pointers: they must sit on the type's alignment.
    if (!(arr.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_))
        throw ConversionTypeError{"expected " + want + ", got an unaligned array"};
    std::vector<std::size_t> shape(static_cast<std::size_t>(ndim));
    // Strides are in bytes as NumPy reports them and may be negative for reversed views, hence a
    // signed type.
    std::vector<std::ptrdiff_t> strides(static_cast<std::size_t>(ndim));
    for (int k = 0; k < ndim; ++k) {
        shape[k] = static_cast<std::size_t>(arr.shape(k));
        strides[k] = static_cast<std::ptrdiff_t>(arr.strides(k));
    }
    // The View points into the array's buffer without owning it, so the array must outlive every
    // read through it.
    return View<T>(static_cast<const T*>(arr.data()), std::move(shape), std::move(strides));
}

}  // namespace

// The dtype names only feed error messages; the check itself compares against the dtype of the
// element type.
View<double> as_view_f64(py::handle h, int ndim) { return as_view<double>(h, ndim, "float64"); }
View<cplx> as_view_c128(py::handle h, int ndim) { return as_view<cplx>(h, ndim, "complex128"); }

}  // namespace tavrel::bind
