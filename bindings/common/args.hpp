// Argument matching and strict conversion: every entry of every module parses its arguments here, so
// all of them fail the same way.
//
//   static const ArgSpec spec{"f", {"a", "b", "c"}, 1};
//   auto [a, b, c] = parse<ArrayF64<2>, Opt<U64>, Opt<Str>>(spec, args, kwargs);
//
// Arguments are matched like a Python function's (TypeError in the interpreter's wording), then each
// present argument is converted in declared order. A conversion TypeError reads
// "argument 'NAME': " + reason; other conversion errors (OverflowError) pass unchanged.
//
// Converting an argument can run Python code (`__index__`, `__float__`) that frees or reallocates the
// buffer of an array converted before it. So every argument is held by a strong reference for the whole
// call (in the call's CallScope), and arrays are converted twice: once in declared order, for the
// checks and their messages, and again after every argument is converted, for the data pointer, shape
// and strides the body reads. No Python code runs between that second pass and the end of the body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "bindings/common/pybind.hpp"
#include "bindings/common/scope.hpp"
#include "common/array.hpp"

namespace tavrel::bind {

struct ArgSpec {
    std::string func;
    std::vector<std::string> names;
    std::size_t required;
};

// Positional and keyword arguments matched to the parameters; absent parameters are null handles.
std::vector<py::object> match_args(const ArgSpec& spec, const py::args& args, const py::kwargs& kwargs);
// For functions without parameters: refuses any argument.
void no_args(const std::string& func, const py::args& args, const py::kwargs& kwargs);

// Raised inside a converter: a TypeError whose text the parser prefixes with the argument name.
struct ConversionTypeError {
    std::string reason;
};
// Raised inside a converter whose result would not fit the machine: the parser refuses it as
// memory::TooLarge naming the argument.
struct ConversionTooLarge {
    std::uint64_t bytes;
};

std::string type_name(py::handle h);

// The UTF-8 text of a str; characters that UTF-8 cannot carry (lone surrogates) are written as
// backslash escapes, so the text of any str can be shown or compared without a codec error.
std::string utf8_text(py::handle str);
// str(obj) as UTF-8 text, as utf8_text.
std::string str_text(py::handle obj);

// ---- converters: each has `using type` and `static type convert(py::handle)` ----

struct U64 {  // unsigned 64-bit via __index__; OverflowError when negative or too large
    using type = std::uint64_t;
    static type convert(py::handle h);
};
struct USize {
    using type = std::size_t;
    static type convert(py::handle h) { return static_cast<std::size_t>(U64::convert(h)); }
};
struct U32 {  // unsigned 32-bit via __index__; OverflowError when negative or too large
    using type = std::uint32_t;
    static type convert(py::handle h);
};
struct I64 {
    using type = std::int64_t;
    static type convert(py::handle h);
};
struct I32 {
    using type = std::int32_t;
    static type convert(py::handle h);
};
struct F64 {  // float, int or anything with __float__ / __index__
    using type = double;
    static type convert(py::handle h);
};
struct Bool {  // bool or numpy.bool_ only
    using type = bool;
    static type convert(py::handle h);
};
struct Str {  // str only; lone surrogates come through as backslash escapes (never a valid option value)
    using type = std::string;
    static type convert(py::handle h);
};
struct Utf8 {  // str only, as UTF-8; a str that UTF-8 cannot carry (lone surrogates) is UnicodeEncodeError
    using type = std::string;
    static type convert(py::handle h);
};
struct Dict {
    using type = py::dict;
    static type convert(py::handle h);
};
struct Object {
    using type = py::object;
    static type convert(py::handle h) { return py::reinterpret_borrow<py::object>(h); }
};

// A float64 / complex128 ndarray with exactly `Nd` dimensions and aligned elements, read in place (no
// cast, no copy).
View<double> as_view_f64(py::handle h, int ndim);
View<cplx> as_view_c128(py::handle h, int ndim);

// Converters whose value points into the argument's buffer say so (`borrows_buffer`); the parser
// converts them again after all other arguments.
template <int Nd>
struct ArrayF64 {
    using type = View<double>;
    static constexpr bool borrows_buffer = true;
    static type convert(py::handle h) { return as_view_f64(h, Nd); }
};
// As ArrayF64, for entries that take only contiguous (C-ordered) arrays.
template <int Nd>
struct ContiguousArrayF64 {
    using type = View<double>;
    static constexpr bool borrows_buffer = true;
    static type convert(py::handle h) {
        View<double> v = as_view_f64(h, Nd);
        if (!v.c_contiguous()) throw ConversionTypeError{"the array is not contiguous"};
        return v;
    }
};
template <int Nd>
struct ArrayC128 {
    using type = View<cplx>;
    static constexpr bool borrows_buffer = true;
    static type convert(py::handle h) { return as_view_c128(h, Nd); }
};

// A sequence (not str) whose items convert with C.
template <class C>
struct Seq {
    using type = std::vector<typename C::type>;
    static type convert(py::handle h) {
        if (PyUnicode_Check(h.ptr())) throw ConversionTypeError{"Can't extract `str` to `Vec`"};
        if (!PySequence_Check(h.ptr()))
            throw ConversionTypeError{"'" + type_name(h) + "' object cannot be converted to 'Sequence'"};
        const Py_ssize_t n = PySequence_Size(h.ptr());
        if (n < 0) throw py::error_already_set();
        // A lazy sequence (a range) can be longer than memory: refused before its items are reserved.
        const std::uint64_t bytes = memory::bytes_of(static_cast<std::uint64_t>(n), sizeof(typename C::type));
        if (bytes > memory::machine_bytes()) throw ConversionTooLarge{bytes};
        type out;
        out.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object item = py::reinterpret_steal<py::object>(PySequence_GetItem(h.ptr(), i));
            if (!item) throw py::error_already_set();
            out.push_back(C::convert(item));
        }
        return out;
    }
};

// A Python list (subclasses included) whose items convert with C; tuples, arrays and other sequences are
// refused. The length is read afresh before every item (an item's conversion may shrink the list).
template <class C>
struct List {
    using type = std::vector<typename C::type>;
    static type convert(py::handle h) {
        if (!PyList_Check(h.ptr())) throw ConversionTypeError{"'" + type_name(h) + "' object cannot be converted to 'list'"};
        const std::uint64_t bytes = memory::bytes_of(static_cast<std::uint64_t>(PyList_GET_SIZE(h.ptr())),
                                                     sizeof(typename C::type));
        if (bytes > memory::machine_bytes()) throw ConversionTooLarge{bytes};
        type out;
        out.reserve(static_cast<std::size_t>(PyList_GET_SIZE(h.ptr())));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(h.ptr()); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(h.ptr(), i));
            out.push_back(C::convert(item));
        }
        return out;
    }
};

// Optional parameter: omitted or None -> nullopt.
template <class C>
struct Opt {
    using type = std::optional<typename C::type>;
    static constexpr bool optional = true;
    static constexpr bool none_is_absent = true;
};
// Optional parameter that may be omitted but not given as None.
template <class C>
struct Maybe {
    using type = std::optional<typename C::type>;
    static constexpr bool optional = true;
    static constexpr bool none_is_absent = false;
};

namespace detail {
template <class C, class = void>
struct is_optional : std::false_type {};
template <class C>
struct is_optional<C, std::void_t<decltype(C::optional)>> : std::true_type {};

template <class C>
struct inner;
template <template <class> class W, class C>
struct inner<W<C>> {
    using type = C;
};

template <class C, class = void>
struct borrows : std::false_type {};
template <class C>
struct borrows<C, std::enable_if_t<C::borrows_buffer>> : std::true_type {};
template <class C>
struct borrows<Opt<C>> : borrows<C> {};
template <class C>
struct borrows<Maybe<C>> : borrows<C> {};

[[noreturn]] void raise_argument_type_error(const std::string& name, const std::string& reason);
[[noreturn]] void raise_missing(const std::string& name);

// C::convert(h) for a value that messages call `label` ("argument 'x'", "config['iaP']"): a conversion
// TypeError, or a TypeError of Python code the conversion ran (__index__, __float__), becomes
// TypeError(label + ": " + reason); a value too large for the machine is refused as memory::TooLarge
// naming `label`.
template <class C>
typename C::type convert_labelled(py::handle h, const std::string& label) {
    try {
        return C::convert(h);
    } catch (const ConversionTypeError& e) {
        throw py::type_error(label + ": " + e.reason);
    } catch (const ConversionTooLarge& e) {
        memory::require(e.bytes, label);  // throws: the result exceeds the machine
        throw;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_TypeError)) throw py::type_error(label + ": " + str_text(e.value()));
        throw;
    }
}

template <class C>
typename C::type convert_one(const std::string& name, py::handle h) {
    if constexpr (is_optional<C>::value) {
        if (!h) return std::nullopt;
        if (C::none_is_absent && h.is_none()) return std::nullopt;
        return convert_labelled<typename inner<C>::type>(h, "argument '" + name + "'");
    } else {
        if (!h) raise_missing(name);
        return convert_labelled<C>(h, "argument '" + name + "'");
    }
}

// Second pass of a converter that borrows a buffer: convert again (the checks run again, with the same
// messages, on whatever the argument is now) and record the borrow in the call's scope.
template <class C>
void retake(const std::string& name, py::handle h, typename C::type& value) {
    if constexpr (borrows<C>::value) {
        value = convert_one<C>(name, h);
        if (h && !h.is_none()) CallScope::current().borrowed(h);
    }
}

template <class... Cs, std::size_t... I>
std::tuple<typename Cs::type...> convert_all(const ArgSpec& spec, const std::vector<py::object>& h,
                                             std::index_sequence<I...>) {
    // Braced initialisation evaluates left to right: conversion in declared order.
    std::tuple<typename Cs::type...> out{convert_one<Cs>(spec.names[I], h[I])...};
    (retake<Cs>(spec.names[I], h[I], std::get<I>(out)), ...);
    return out;
}
}  // namespace detail

template <class... Cs>
std::tuple<typename Cs::type...> parse(const ArgSpec& spec, const py::args& args, const py::kwargs& kwargs) {
    if (sizeof...(Cs) != spec.names.size()) throw Panic("argument description and converters disagree for " + spec.func);
    CallScope& scope = CallScope::current();
    const auto handles = match_args(spec, args, kwargs);
    for (const auto& h : handles)
        if (h) scope.keep(h);
    return detail::convert_all<Cs...>(spec, handles, std::index_sequence_for<Cs...>{});
}

// A dictionary argument read key by key: every value read is held for the whole call. Values that
// borrow a buffer are converted with `check` in reading order and with `take` after all values are read.
class DictReader {
public:
    explicit DictReader(py::dict d) : dict_(std::move(d)) {}
    // The value of `key`, or a null handle when it is absent.
    py::handle get(const char* key);

private:
    py::dict dict_;
};

// Converts a value read from the dictionary argument `what` ("argument 'NAME'"); a conversion TypeError
// carries no argument name, and a value too large for the machine is refused as memory::TooLarge naming
// `what`.
template <class C>
typename C::type convert_value_in(py::handle h, const char* what) {
    try {
        return C::convert(h);
    } catch (const ConversionTypeError& e) {
        throw py::type_error(e.reason);
    } catch (const ConversionTooLarge& e) {
        memory::require(e.bytes, what);  // throws: the value exceeds the machine
        throw;
    }
}

template <class C>
typename C::type convert_value(py::handle h) {
    return convert_value_in<C>(h, "a dictionary value");
}

// A value of a dictionary argument that stands for an argument of its own: converted, and refused, as an
// argument would be, its messages naming it as `label` (run_evgw: "config['iaP']").
template <class C>
typename C::type convert_key(py::handle h, const std::string& label) {
    return detail::convert_labelled<C>(h, label);
}

// The second pass for such a value when it borrows a buffer.
template <class C>
typename C::type take_key(py::handle h, const std::string& label) {
    static_assert(detail::borrows<C>::value);
    typename C::type v = convert_key<C>(h, label);
    CallScope::current().borrowed(h);
    return v;
}

}  // namespace tavrel::bind
