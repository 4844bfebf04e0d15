// tavrel.ACConfig, tavrel.PadeModel, tavrel.MultipoleModel and tavrel.AnalyticContinuationFitter.
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/common/arrays.hpp"
#include "bindings/common/instance.hpp"
#include "bindings/src/entries.hpp"
#include "common/memory.hpp"
#include "common/numfmt.hpp"
#include "continuation/multipole.hpp"
#include "continuation/pade.hpp"
#include "continuation/selection.hpp"

namespace tavrel::bind {

namespace {

namespace ac = tavrel::continuation;

// ---- shared conversions ---------------------------------------------------------------------------

// A tuple of exactly two non-negative integers.
struct U64Pair {
    using type = std::pair<std::uint64_t, std::uint64_t>;
    // Accepts a tuple, or tuple subclass, of exactly two items. A list is refused as a conversion
    // TypeError, while a tuple of another length is a ValueError giving its length: (15, 15, 1)
    // reports length 3.
    static type convert(py::handle h) {
        if (!PyTuple_Check(h.ptr())) throw ConversionTypeError{"'" + type_name(h) + "' object cannot be converted to 'tuple'"};
        const Py_ssize_t n = PyTuple_GET_SIZE(h.ptr());
        if (n != 2) throw py::value_error("expected tuple of length 2, but got tuple of length " + std::to_string(n));
        // PyTuple_GET_ITEM returns borrowed references. reinterpret_borrow adds a reference, so
        // the items stay alive while they are converted.
        py::object first = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(h.ptr(), 0));
        py::object second = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(h.ptr(), 1));
        // The first element is converted before the second, so when both are invalid the error
        // describes the first.
        const std::uint64_t a = U64::convert(first);
        return {a, U64::convert(second)};
    }
};

// The model-selection text: the caller's text for messages and its kind, decided on the full Unicode
// lower-case form (str.lower of the str type itself, so that a subclass cannot change it).
struct SelectionText {
    struct type {
        std::string text;
        std::optional<ac::ModelSelection> kind;
    };
    static type convert(py::handle h) {
        if (!PyUnicode_Check(h.ptr())) throw ConversionTypeError{"'" + type_name(h) + "' object cannot be converted to 'str'"};
        // reinterpret_steal takes ownership of the new reference returned by PyObject_CallMethod
        // without adding another. A null result leaves the Python error set, and error_already_set
        // rethrows it.
        py::object lower = py::reinterpret_steal<py::object>(
            PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyUnicode_Type), "lower", "O", h.ptr()));
        if (!lower) throw py::error_already_set();
        // The caller's original text is kept for messages. kind stays empty unless the lowered
        // form equals one of the two names exactly: "PADE" gives Pade, while " pade" with a
        // leading space stays empty and config_new rejects it.
        type out{utf8_text(h), std::nullopt};
        if (PyUnicode_CompareWithASCIIString(lower.ptr(), "pade") == 0)
            out.kind = ac::ModelSelection::Pade;
        else if (PyUnicode_CompareWithASCIIString(lower.ptr(), "multipole") == 0)
            out.kind = ac::ModelSelection::Multipole;
        return out;
    }
};

// An ACConfig instance (subclasses too), copied.
struct ConfigArg {
    using type = ac::ACConfig;
    // Accepts ACConfig or a subclass. An instance that was never initialised gives nullptr and
    // becomes a conversion TypeError; otherwise the struct is returned by value, so each model or
    // fitter gets its own config.
    static type convert(py::handle h) {
        if (!py::isinstance<ac::ACConfig>(h))
            throw ConversionTypeError{"'" + type_name(h) + "' object cannot be converted to 'ACConfig'"};
        const ac::ACConfig* c = initialised_value<ac::ACConfig>(h);
        if (c == nullptr) throw ConversionTypeError{"the ACConfig object is not initialised"};
        return *c;
    }
};

std::vector<double> copy_vector(const View<double>& v) { return v.to_vector(); }

// Pairs real[k] + i imag[k] for k below the shorter length.
std::vector<cplx> pair_complex(const View<double>& re, const View<double>& im) {
    // Samples are paired only up to the shorter array, and extra entries in the longer one are
    // ignored without error. With real of length 5 and imag of length 3, the result has 3 values.
    const std::size_t n = std::min(re.shape(0), im.shape(0));
    std::vector<cplx> out(n);
    for (std::size_t k = 0; k < n; ++k) out[k] = cplx(re(k), im(k));
    return out;
}

// Column j of both two-dimensional arrays, paired over the shorter column.
std::vector<cplx> pair_column(const View<double>& re, const View<double>& im, std::size_t j) {
    // j is not range-checked here. fitter_fit calls this only with j below the column count it has
    // already compared between both arrays.
    const std::size_t n = std::min(re.shape(0), im.shape(0));
    std::vector<cplx> out(n);
    for (std::size_t k = 0; k < n; ++k) out[k] = cplx(re(k, j), im(k, j));
    return out;
}

// Data to fit must be finite: ValueError naming the array.
void require_finite(const char* name, const std::vector<double>& v) {
    // Stops at the first non-finite value. The message names the array but not the position.
    for (double x : v)
        if (!std::isfinite(x)) raise_value_error(std::string(name) + " contains NaN or Inf values");
}

// The values of `re` and `im` that are paired into samples (rows below the shorter length, columns below
// `cols`) must be finite.
void require_finite_pairs(const View<double>& re, const View<double>& im, std::size_t cols) {
    // Rank is read from re alone, and callers pass arrays of equal rank. For one-dimensional data
    // cols is 1, so the inner loop runs once. Only the paired region is scanned, so a NaN past the
    // shorter length is never seen, because it is never used.
    const std::size_t n = std::min(re.shape(0), im.shape(0));
    const bool two_d = re.ndim() == 2;
    // f_data_real is scanned fully before f_data_imag, so when both hold bad values the message
    // names f_data_real.
    for (const auto& [name, v] : {std::pair<const char*, const View<double>*>{"f_data_real", &re}, {"f_data_imag", &im}})
        for (std::size_t k = 0; k < n; ++k)
            for (std::size_t j = 0; j < (two_d ? cols : 1); ++j)
                if (!std::isfinite(two_d ? (*v)(k, j) : (*v)(k)))
                    raise_value_error(std::string(name) + " contains NaN or Inf values");
}

// Splits complex results into parallel real and imaginary NumPy arrays of the same length and
// returns them as a two-tuple.
py::tuple complex_to_tuple(const std::vector<cplx>& values) {
    std::vector<double> re(values.size()), im(values.size());
    for (std::size_t k = 0; k < values.size(); ++k) {
        re[k] = values[k].real();
        im[k] = values[k].imag();
    }
    return py::make_tuple(to_numpy(std::move(re)), to_numpy(std::move(im)));
}

// A core fit failure: RuntimeError with the prefix and the error's debug form; refused samples
// (NaN or Inf, which the entries check before fitting) are ValueError.
[[noreturn]] void raise_fit_error(const std::string& prefix, const CoreError& e) {
    // Only an InvalidInput error whose message contains "NaN or Inf" or "non-finite" becomes a
    // ValueError, carrying the core message alone with no prefix.
    const std::string& m = e.message();
    if (e.kind() == CoreError::Kind::InvalidInput &&
        (m.find("NaN or Inf") != std::string::npos || m.find("non-finite") != std::string::npos))
        raise_value_error(m);
    // Every other core error, including other InvalidInput ones, becomes a RuntimeError with the
    // prefix and the error's debug text.
    raise_runtime_error(prefix + e.debug());
}

// ---- ACConfig ---------------------------------------------------------------------------------------

ac::ACConfig config_new(const py::args& args, const py::kwargs& kwargs) {
    // All eleven arguments are optional, so ACConfig() gives the core defaults.
    static const ArgSpec spec{"ACConfig.__init__",
                              {"model_selection", "max_poles", "max_pade_order", "cv_fraction", "cv_iterations",
                               "regularization", "stability_threshold", "convergence_tol", "max_iterations", "eta",
                               "parallel"},
                              0};
    auto [selection, max_poles, max_pade_order, cv_fraction, cv_iterations, regularization, stability_threshold,
          convergence_tol, max_iterations, eta, parallel] =
        parse<Maybe<SelectionText>, Maybe<U64>, Maybe<U64Pair>, Maybe<F64>, Maybe<U64>, Maybe<F64>, Maybe<F64>,
              Maybe<F64>, Maybe<U64>, Maybe<F64>, Maybe<Bool>>(spec, args, kwargs);
    // Starts from ACConfig's default-constructed values. Each argument that was given overwrites
    // only its own field, so ACConfig(max_poles=10) keeps every other default.
    ac::ACConfig c;
    if (selection) {
        // A model_selection that was passed but names neither model is refused, quoting the
        // caller's text as written. When the argument is absent, the default kind stays.
        if (!selection->kind)
            raise_value_error("Invalid model_selection: " + selection->text + ". Must be 'multipole' or 'pade'");
        c.model_selection = *selection->kind;
    }
    if (max_poles) c.max_poles = *max_poles;
    if (max_pade_order) c.max_pade_order = *max_pade_order;
    if (cv_fraction) c.cv_fraction = *cv_fraction;
    if (cv_iterations) c.cv_iterations = *cv_iterations;
    if (regularization) c.regularization = *regularization;
    if (stability_threshold) c.stability_threshold = *stability_threshold;
    if (convergence_tol) c.convergence_tol = *convergence_tol;
    if (max_iterations) c.max_iterations = *max_iterations;
    if (eta) c.eta = *eta;
    if (parallel) c.parallel = *parallel;
    return c;
}

// Builds a new dict on each call. Any kind other than Pade is written as "multipole", and
// max_pade_order becomes a tuple of two ints, the same shape the constructor accepts.
py::object config_as_dict(const ac::ACConfig& c) {
    py::dict d;
    d["model_selection"] = py::str(c.model_selection == ac::ModelSelection::Pade ? "pade" : "multipole");
    d["max_poles"] = py::int_(c.max_poles);
    d["max_pade_order"] = py::make_tuple(py::int_(c.max_pade_order.first), py::int_(c.max_pade_order.second));
    d["cv_fraction"] = py::float_(c.cv_fraction);
    d["cv_iterations"] = py::int_(c.cv_iterations);
    d["regularization"] = py::float_(c.regularization);
    d["stability_threshold"] = py::float_(c.stability_threshold);
    d["convergence_tol"] = py::float_(c.convergence_tol);
    d["max_iterations"] = py::int_(c.max_iterations);
    d["eta"] = py::float_(c.eta);
    d["parallel"] = py::bool_(c.parallel);
    return d;
}

// Only four fields appear. cv_fraction goes through numfmt::display, and parallel is spelled
// lower-case true or false rather than Python's True or False.
std::string config_repr(const ac::ACConfig& c) {
    return "ACConfig(max_poles=" + std::to_string(c.max_poles) + ", max_pade_order=(" +
           std::to_string(c.max_pade_order.first) + ", " + std::to_string(c.max_pade_order.second) +
           "), cv_fraction=" + numfmt::display(c.cv_fraction) + ", parallel=" + (c.parallel ? "true" : "false") + ")";
}

// The block before the "--" line is the text signature Python reads, with max_pade_order's default
// shown only as "...". The Args list below repeats the defaults for readers.
constexpr const char* kConfigDoc =
    "ACConfig(model_selection=\"multipole\", max_poles=20, max_pade_order=..., cv_fraction=0.3, cv_iterations=5, "
    "regularization=1e-10, stability_threshold=1e-3, convergence_tol=1e-8, max_iterations=1000, eta=0.01, "
    "parallel=True)\n--\n\n"
    "Configuration for analytic continuation\n\n"
    "This class configures the behavior of analytic continuation models.\n\n"
    "Args:\n"
    "    model_selection (str): Model type selection ('multipole' or 'pade', default: 'multipole')\n"
    "    max_poles (int): Maximum number of poles for multipole model (default: 20)\n"
    "    max_pade_order (tuple): Maximum order for Padé approximant [M, N] (default: (15, 15))\n"
    "    cv_fraction (float): Fraction of data for cross-validation (default: 0.3)\n"
    "    cv_iterations (int): Number of CV iterations for error estimation (default: 5)\n"
    "    regularization (float): Regularization parameter for fitting (default: 1e-10)\n"
    "    stability_threshold (float): Stability threshold for pole analysis (default: 1e-3)\n"
    "    convergence_tol (float): Convergence tolerance for optimization (default: 1e-8)\n"
    "    max_iterations (int): Maximum iterations for fitting (default: 1000)\n"
    "    eta (float): Broadening parameter η for real-axis evaluation (default: 0.01)\n"
    "    parallel (bool): Enable parallel fitting over matrix elements (default: True)";

// Signature generation stays off while the options object lives, so the first block of each
// docstring serves as the signature.
py::handle make_config_class(py::module_& scope) {
    py::options options;
    options.disable_function_signatures();
    py::class_<ac::ACConfig> cls(scope, "ACConfig", kConfigDoc);
    cls.def(py::init([](const py::args& args, const py::kwargs& kwargs) {
                return guarded_value<ac::ACConfig>([&] { return config_new(args, kwargs); });
            }),
            "__init__(self, model_selection=\"multipole\", max_poles=20, max_pade_order=..., cv_fraction=0.3, "
            "cv_iterations=5, regularization=1e-10, stability_threshold=1e-3, convergence_tol=1e-8, "
            "max_iterations=1000, eta=0.01, parallel=True)\n--\n\n");
    cls.def(
        "as_dict",
        [](py::handle self, const py::args& args, const py::kwargs& kwargs) {
            // self is looked up before guarded runs. The refusal of extra arguments and the dict
            // build both happen inside guarded.
            const ac::ACConfig& c = self_value<ac::ACConfig>(self, "ACConfig", "as_dict");
            return guarded([&] {
                no_args("as_dict", args, kwargs);
                return config_as_dict(c);
            });
        },
        "as_dict(self)\n--\n\nGet configuration as dictionary");
    cls.def("__repr__", [](py::handle self) { return config_repr(self_value<ac::ACConfig>(self, "ACConfig", "__repr__")); });
    return cls;
}

// ---- PadeModel and MultipoleModel -------------------------------------------------------------------

template <class Model>
struct PyModel {
    // The model is owned through unique_ptr. The factory functions construct it with make_unique,
    // and the wrapper is returned by value into pybind11's storage.
    std::unique_ptr<Model> model;
    // fit takes this flag through ExclusiveBorrow, and every other method takes it through
    // SharedBorrow. Each holds it until the method returns.
    BorrowFlag borrow;
};
using PyPade = PyModel<ac::PadeModel>;
using PyMultipole = PyModel<ac::MultipoleModel>;

// order is required and config is optional. A missing config becomes a default-constructed
// ACConfig.
PyPade pade_new(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"PadeModel.__init__", {"order", "config"}, 1};
    auto [order, config] = parse<U64Pair, Opt<ConfigArg>>(spec, args, kwargs);
    // The record's four coefficient arrays: M+1, N+1 and twice M+N+1 complex values.
    memory::Footprint need;
    // Each side of the order is charged separately under the name "order". Order (15, 15) counts
    // 45 complex values per side before the model is built.
    need.add(3 * sizeof(cplx), {{"order", order.first}}).add(3 * sizeof(cplx), {{"order", order.second}}).require();
    return PyPade{std::make_unique<ac::PadeModel>(order.first, order.second, config.value_or(ac::ACConfig{})), {}};
}

PyMultipole multipole_new(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"MultipoleModel.__init__", {"n_poles", "config"}, 1};
    auto [n_poles, config] = parse<U64, Opt<ConfigArg>>(spec, args, kwargs);
    memory::Footprint need;
    // Two complex values are counted per pole, so n_poles=20 charges 40 before construction.
    need.add(2 * sizeof(cplx), {{"n_poles", n_poles}}).require();  // poles and residues
    return PyMultipole{std::make_unique<ac::MultipoleModel>(static_cast<std::size_t>(n_poles),
                                                            config.value_or(ac::ACConfig{})),
                       {}};
}

// Working memory of one fit on n samples, beyond the copies of the arguments (charged to xi_data, whose
// length sets it; a fit with too few samples fails before allocating anything).
void add_fit_work(memory::Footprint& need, const ac::PadeModel& m, std::uint64_t n) {
    // A fit needs at least a = M+N+1 samples. Order (15, 15) gives a = 31, so n = 30 charges
    // nothing extra, while n = 100 adds a 31×31 table of 961 complex values plus 300 for the split
    // copies.
    const std::uint64_t a = m.numerator_order() + m.denominator_order() + 1;  // < 2^63 each: checked at construction
    if (n < a) return;
    // The difference table, and the training and test copies of one cross-validation split.
    need.add(sizeof(cplx), {{"xi_data", a}, {"xi_data", a}}).add(3 * sizeof(cplx), {{"xi_data", n}});
}

void add_fit_work(memory::Footprint& need, const ac::MultipoleModel& m, std::uint64_t n) {
    // The model needs at least two samples per pole. With 20 poles, n = 39 gives 19 < 20 and
    // nothing is charged, while n = 40 proceeds.
    const std::uint64_t poles = m.n_poles();
    if (n / 2 < poles) return;
    // 20 poles give P = 82. With n = 100, the first charge below is 4·100·82 = 32,800 doubles and
    // the second is 2·82·83 = 13,612 doubles.
    const std::uint64_t p = 4 * poles + 2;  // real parameters
    // The Jacobian [2n, P] and the design matrix of the pole relocation (the same size), the normal and
    // augmented matrices [P, P+1], the residue design matrix ([2n, 2 poles]) and the split copies.
    need.add(4 * sizeof(double), {{"xi_data", n}, {"xi_data", p}})
        .add(2 * sizeof(double), {{"xi_data", p}, {"xi_data", p + 1}})
        .add(2 * sizeof(cplx), {{"xi_data", n}, {"xi_data", poles}})
        .add(3 * sizeof(cplx), {{"xi_data", n}});
}

template <class Model>
py::object model_fit(PyModel<Model>& self, const py::args& args, const py::kwargs& kwargs) {
    // Arguments are parsed before the exclusive borrow is taken. The memory check, the copy of xi
    // and both finiteness checks all run before fit, so a refused call leaves the model as it was.
    return guarded([&] {
        static const ArgSpec spec{"fit", {"xi_data", "f_data_real", "f_data_imag"}, 3};
        auto [xi_v, re_v, im_v] = parse<ArrayF64<1>, ArrayF64<1>, ArrayF64<1>>(spec, args, kwargs);
        ExclusiveBorrow hold(self.borrow);
        // n is the xi length and ns the number of paired samples. The xi and f lengths are not
        // compared here.
        const std::uint64_t n = xi_v.shape(0), ns = std::min(re_v.shape(0), im_v.shape(0));
        memory::Footprint need;
        // The complex samples are charged under f_data_real even when f_data_imag is the shorter
        // array.
        need.add(sizeof(double), {{"xi_data", n}}).add(sizeof(cplx), {{"f_data_real", ns}});
        add_fit_work(need, *self.model, n);
        need.require();
        std::vector<double> xi = copy_vector(xi_v);
        // xi is checked on its copy, while the f data is checked on the views and only over the
        // rows that get paired.
        require_finite("xi_data", xi);
        require_finite_pairs(re_v, im_v, 1);
        const std::vector<cplx> f = pair_complex(re_v, im_v);
        try {
            self.model->fit(xi, f);
        } catch (const CoreError& e) {
            raise_fit_error("Fitting failed: ", e);
        }
        // Success returns None, and the fitted state lives in the model.
        return py::object(py::none());
    });
}

template <class Model>
py::object model_evaluate(PyModel<Model>& self, const py::args& args, const py::kwargs& kwargs) {
    return guarded([&] {
        static const ArgSpec spec{"evaluate", {"z_real", "z_imag"}, 2};
        auto [re_v, im_v] = parse<ArrayF64<1>, ArrayF64<1>>(spec, args, kwargs);
        // A shared borrow is held while the model is read, whereas fit needs the flag exclusively.
        SharedBorrow hold(self.borrow);
        const std::uint64_t m = std::min(re_v.shape(0), im_v.shape(0));
        // points, values and the two result arrays
        memory::Footprint need;
        // The charge names the shorter array, with ties going to z_real. z_real of length 10 and
        // z_imag of length 8 give 8 points charged to "z_imag".
        need.add(3 * sizeof(cplx), {{re_v.shape(0) <= im_v.shape(0) ? "z_real" : "z_imag", m}}).require();
        // Points are paired over the shorter length, so values has m entries.
        const std::vector<cplx> values = self.model->evaluate(pair_complex(re_v, im_v));
        return py::object(complex_to_tuple(values));
    });
}

template <class Model>
py::object model_cv_error(PyModel<Model>& self, const py::args& args, const py::kwargs& kwargs) {
    return guarded([&] {
        // No arguments are accepted; the error is read under a shared borrow.
        no_args("cross_validation_error", args, kwargs);
        SharedBorrow hold(self.borrow);
        return py::object(py::float_(self.model->cross_validation_error()));
    });
}

template <class Model>
py::object model_stability(PyModel<Model>& self, const py::args& args, const py::kwargs& kwargs) {
    return guarded([&] {
        no_args("stability_check", args, kwargs);
        SharedBorrow hold(self.borrow);
        return py::object(py::bool_(self.model->stability_check()));
    });
}

template <class Model>
py::object model_poles(PyModel<Model>& self, const py::args& args, const py::kwargs& kwargs) {
    return guarded([&] {
        no_args("get_poles_residues", args, kwargs);
        SharedBorrow hold(self.borrow);
        // Poles and residues are each split into real and imaginary arrays, giving four dict
        // entries.
        auto [poles, residues] = self.model->get_poles_residues();
        py::dict d;
        // The lambda writes into d by reference, so both calls fill the same dict.
        auto split = [&](const std::vector<cplx>& v, const char* re_key, const char* im_key) {
            std::vector<double> re(v.size()), im(v.size());
            for (std::size_t k = 0; k < v.size(); ++k) {
                re[k] = v[k].real();
                im[k] = v[k].imag();
            }
            d[re_key] = to_numpy(std::move(re));
            d[im_key] = to_numpy(std::move(im));
        };
        split(poles, "poles_real", "poles_imag");
        split(residues, "residues_real", "residues_imag");
        return py::object(d);
    });
}

template <class Model>
py::object model_repr(PyModel<Model>& self, const char* prefix) {
    return guarded([&] {
        SharedBorrow hold(self.borrow);
        // The text is the class prefix, then the cross-validation error formatted by numfmt::exp
        // with argument 3, then ")".
        return py::object(py::str(std::string(prefix) + numfmt::exp(self.model->cross_validation_error(), 3) + ")"));
    });
}

constexpr const char* kFitDoc =
    "fit(self, xi_data, f_data_real, f_data_imag)\n--\n\n"
    "Fit the model to imaginary-axis data\n\n"
    "Args:\n"
    "    xi_data: Imaginary frequencies, shape (n_points,)\n"
    "    f_data_real: Real part of function values, shape (n_points,)\n"
    "    f_data_imag: Imaginary part of function values, shape (n_points,)\n\n"
    "Returns:\n"
    "    None (modifies model in-place)";
constexpr const char* kEvaluateDoc =
    "evaluate(self, z_real, z_imag)\n--\n\n"
    "Evaluate the model at complex frequencies\n\n"
    "Args:\n"
    "    z_real: Real parts of evaluation points, shape (n_eval,)\n"
    "    z_imag: Imaginary parts of evaluation points, shape (n_eval,)\n\n"
    "Returns:\n"
    "    Tuple of (real, imag) arrays with function values";

// One builder serves both models. Model picks the wrapped core type, and make is pade_new or
// multipole_new, copied into the __init__ lambda.
template <class Model, class New>
py::handle make_model_class(py::module_& scope, const char* name, const char* doc, const char* init_doc,
                            const char* repr_prefix, New make) {
    using Py = PyModel<Model>;
    py::options options;
    options.disable_function_signatures();
    py::class_<Py> cls(scope, name, doc);
    cls.def(py::init([make](const py::args& args, const py::kwargs& kwargs) {
                return guarded_value<Py>([&] { return make(args, kwargs); });
            }),
            init_doc);
    // Methods take `self` as a handle and check it: an object made by __new__ alone holds no model.
    const auto method = [name](const char* member, auto body) {
        return [name, member, body](py::handle self, const py::args& args, const py::kwargs& kwargs) {
            return body(self_value<Py>(self, name, member), args, kwargs);
        };
    };
    cls.def("fit", method("fit", &model_fit<Model>), kFitDoc);
    cls.def("evaluate", method("evaluate", &model_evaluate<Model>), kEvaluateDoc);
    cls.def("cross_validation_error", method("cross_validation_error", &model_cv_error<Model>),
            "cross_validation_error(self)\n--\n\nGet cross-validation error");
    cls.def("stability_check", method("stability_check", &model_stability<Model>),
            "stability_check(self)\n--\n\nCheck stability of the fitted model");
    cls.def("get_poles_residues", method("get_poles_residues", &model_poles<Model>),
            "get_poles_residues(self)\n--\n\nGet poles and residues\n\n"
            "Returns:\n    Dictionary with 'poles_real', 'poles_imag', 'residues_real', 'residues_imag'");
    // __repr__ takes no extra arguments, so it calls self_value directly instead of going through
    // method.
    cls.def("__repr__", [name, repr_prefix](py::handle self) { return model_repr(self_value<Py>(self, name, "__repr__"), repr_prefix); });
    return cls;
}

// ---- AnalyticContinuationFitter ---------------------------------------------------------------------

struct PyFitter {
    // The core fitter is held by value. select_best_model fills its best_model.
    ac::AnalyticContinuationFitter fitter;
    // fit takes this flag exclusively, while evaluation and the queries take it shared.
    BorrowFlag borrow;
};

// config is optional; without it, the fitter gets a default ACConfig.
PyFitter fitter_new(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"AnalyticContinuationFitter.__init__", {"config"}, 0};
    auto [config] = parse<Opt<ConfigArg>>(spec, args, kwargs);
    return PyFitter{ac::AnalyticContinuationFitter(config.value_or(ac::ACConfig{})), {}};
}

// The rank (1 or 2) of a float64 array that can be read in place, or 0 for anything else.
int f_data_rank(py::handle h) {
    // Rank 1 is tried before rank 2. Only ConversionTypeError is swallowed, so any other failure
    // from as_view_f64 propagates, and a three-dimensional array gives 0.
    for (int nd = 1; nd <= 2; ++nd) {
        try {
            (void)as_view_f64(h, nd);
            return nd;
        } catch (const ConversionTypeError&) {
        }
    }
    return 0;
}

// Working memory of one model selection on n samples: the largest candidates' fits, charged to xi_data.
void add_selection_work(memory::Footprint& need, std::uint64_t n) {
    // Work is sized for 20 poles, whatever the config's max_poles: P = 82, so n = 100 charges
    // 32,800 doubles, 4,000 complex values and 300 more.
    const std::uint64_t p = 4 * 20 + 2;
    need.add(4 * sizeof(double), {{"xi_data", n}, {"xi_data", p}})
        .add(2 * sizeof(cplx), {{"xi_data", n}, {"xi_data", 20}})
        .add(3 * sizeof(cplx), {{"xi_data", n}});
}

py::object fitter_fit(PyFitter& self, const py::args& args, const py::kwargs& kwargs) {
    return guarded([&] {
        static const ArgSpec spec{"fit", {"xi_data", "f_data_real", "f_data_imag"}, 3};
        // xi must be a one-dimensional float64 array. The two f arguments are taken as plain
        // objects so their rank can be decided below.
        auto [xi_v, re_h, im_h] = parse<ArrayF64<1>, Object, Object>(spec, args, kwargs);
        ExclusiveBorrow hold(self.borrow);
        const std::uint64_t n = xi_v.shape(0);
        const int rank_re = f_data_rank(re_h), rank_im = f_data_rank(im_h);
        // Both ranks must be 1 or 2 and equal. A one-dimensional real part paired with a
        // two-dimensional imaginary part is a TypeError.
        if (rank_re == 0 || rank_re != rank_im) throw py::type_error("f_data must be 1D or 2D numpy array");
        CallScope& scope = CallScope::current();
        // Views are taken again at the detected rank, and both objects are then recorded as
        // borrowed on the current CallScope.
        const View<double> re_v = as_view_f64(re_h, rank_re), im_v = as_view_f64(im_h, rank_im);
        scope.borrowed(re_h);
        scope.borrowed(im_h);
        // rows counts the paired samples and is charged under f_data_real.
        const std::uint64_t rows = std::min(re_v.shape(0), im_v.shape(0));

        memory::Footprint need;
        need.add(sizeof(double), {{"xi_data", n}}).add(sizeof(cplx), {{"f_data_real", rows}});
        add_selection_work(need, n);
        need.require();
        // Memory is checked before xi is copied and before any finiteness check.
        std::vector<double> xi = copy_vector(xi_v);
        require_finite("xi_data", xi);

        py::dict result;
        // One-dimensional data is fitted on this fitter itself, under its own config.
        if (rank_re == 1) {
            require_finite_pairs(re_v, im_v, 1);
            try {
                ac::select_best_model(self.fitter, xi, pair_complex(re_v, im_v));
            } catch (const CoreError& e) {
                raise_fit_error("Fitting failed: ", e);
            }
            // If selection leaves best_model empty, the result holds has_model False and no
            // cv_error or is_stable keys.
            if (!self.fitter.best_model) {
                result["has_model"] = py::bool_(false);
            } else {
                // best_model's second member points at the chosen model.
                const ac::ContinuationModel& best = *self.fitter.best_model->second;
                result["has_model"] = py::bool_(true);
                result["cv_error"] = py::float_(best.cross_validation_error());
                result["is_stable"] = py::bool_(best.stability_check());
            }
            return py::object(result);
        }

        // Matrix-valued data: every column on its own fitter with the default settings; this fitter is
        // left as it was.
        const std::size_t cols = re_v.shape(1);
        // Row counts may differ, since the shorter is used, but column counts must match: widths 4
        // and 3 raise.
        if (im_v.shape(1) != cols)
            raise_value_error("f_data_real and f_data_imag must have the same number of columns, got " +
                              std::to_string(cols) + " and " + std::to_string(im_v.shape(1)));
        require_finite_pairs(re_v, im_v, cols);
        py::list orbital_results;
        for (std::size_t j = 0; j < cols; ++j) {
            // A column whose selection throws CoreError, or yields no model, is skipped.
            // orbital_results can therefore be shorter than cols, while "orbital" keeps the
            // original index j. Other exceptions abort the whole call.
            ac::AnalyticContinuationFitter column_fitter{ac::ACConfig{}};
            try {
                ac::select_best_model(column_fitter, xi, pair_column(re_v, im_v, j));
            } catch (const CoreError&) {
                continue;
            }
            if (!column_fitter.best_model) continue;
            const ac::ContinuationModel& best = *column_fitter.best_model->second;
            py::dict entry;
            entry["orbital"] = py::int_(j);
            entry["cv_error"] = py::float_(best.cross_validation_error());
            entry["is_stable"] = py::bool_(best.stability_check());
            orbital_results.append(entry);
        }
        result["orbital_results"] = orbital_results;
        return py::object(result);
    });
}

// omega and eta of the real-axis methods; the complex values at omega + i eta, or RuntimeError with the
// method's prefix.
std::vector<cplx> fitter_values(PyFitter& self, const py::args& args, const py::kwargs& kwargs, const ArgSpec& spec,
                                const char* prefix, std::uint64_t bytes_per_point) {
    // eta is forwarded unchanged, and stays empty if the caller gave none.
    auto [omega_v, eta] = parse<ArrayF64<1>, Opt<F64>>(spec, args, kwargs);
    SharedBorrow hold(self.borrow);
    memory::Footprint need;
    // bytes_per_point is chosen by each caller, and the charge is named "omega".
    need.add(bytes_per_point, {{"omega", omega_v.shape(0)}}).require();
    const std::vector<double> omega = copy_vector(omega_v);
    try {
        return ac::evaluate_real_axis(self.fitter, omega, eta);
    } catch (const CoreError& e) {
        // Core errors become RuntimeError with the caller's prefix and the error's debug text.
        raise_runtime_error(prefix + e.debug());
    }
}

py::object fitter_evaluate_real_axis(PyFitter& self, const py::args& args, const py::kwargs& kwargs) {
    return guarded([&] {
        // omega, the points, the values and the two results
        static const ArgSpec spec{"evaluate_real_axis", {"omega", "eta"}, 1};
        // This charges one more double per point than spectral_function, because the result is
        // split into two arrays instead of one.
        const auto values = fitter_values(self, args, kwargs, spec, "Evaluation failed: ",
                                          sizeof(double) + 2 * sizeof(cplx) + 2 * sizeof(double));
        return py::object(complex_to_tuple(values));
    });
}

py::object fitter_spectral_function(PyFitter& self, const py::args& args, const py::kwargs& kwargs) {
    return guarded([&] {
        static const ArgSpec spec{"spectral_function", {"omega", "eta"}, 1};
        // Reuses fitter_values with its own prefix, then maps the complex values to one real
        // array.
        const auto values = fitter_values(self, args, kwargs, spec,
                                          "Failed to compute spectral function: ",
                                          sizeof(double) + 2 * sizeof(cplx) + sizeof(double));
        return py::object(to_numpy(ac::spectral_function(values)));
    });
}

py::object fitter_validate_causality(PyFitter& self, const py::args& args, const py::kwargs& kwargs) {
    return guarded([&] {
        static const ArgSpec spec{"validate_causality", {"omega"}, 1};
        auto [omega_v] = parse<ArrayF64<1>>(spec, args, kwargs);
        SharedBorrow hold(self.borrow);
        // omega, the points, the values, their real and imaginary parts and the transform
        memory::Footprint need;
        // Six items per point are charged under "omega" before omega is copied.
        need.add(2 * sizeof(double) + 2 * sizeof(cplx) + 2 * sizeof(double), {{"omega", omega_v.shape(0)}}).require();
        const std::vector<double> omega = copy_vector(omega_v);
        // r is value-initialised so it has a defined state before the try block.
        ac::CausalityReport r{};
        try {
            r = ac::validate_causality(self.fitter, omega);
        } catch (const CoreError& e) {
            raise_runtime_error("Validation failed: " + e.debug());
        }
        py::dict d;
        d["violations"] = py::int_(r.violations);
        d["violation_fraction"] = py::float_(r.violation_fraction);
        d["kk_error"] = py::float_(r.kk_error);
        d["kk_relative_error"] = py::float_(r.kk_relative_error);
        return py::object(d);
    });
}

py::object fitter_best_model_info(PyFitter& self, const py::args& args, const py::kwargs& kwargs) {
    return guarded([&] {
        no_args("get_best_model_info", args, kwargs);
        SharedBorrow hold(self.borrow);
        py::dict d;
        // Without a fitted model, the dict holds only has_model.
        if (!self.fitter.best_model) {
            d["has_model"] = py::bool_(false);
            return py::object(d);
        }
        const ac::ContinuationModel& best = *self.fitter.best_model->second;
        d["has_model"] = py::bool_(true);
        d["cv_error"] = py::float_(best.cross_validation_error());
        d["is_stable"] = py::bool_(best.stability_check());
        // Only the counts of poles and residues are reported, not their values.
        const auto [poles, residues] = best.get_poles_residues();
        d["n_poles"] = py::int_(poles.size());
        d["n_residues"] = py::int_(residues.size());
        return py::object(d);
    });
}

py::object fitter_repr(PyFitter& self) {
    return guarded([&] {
        SharedBorrow hold(self.borrow);
        // An unfitted fitter reports fitted=false. Otherwise the best model's cross-validation
        // error follows, formatted as in the model reprs.
        if (!self.fitter.best_model) return py::object(py::str("AnalyticContinuationFitter(fitted=false)"));
        return py::object(py::str("AnalyticContinuationFitter(fitted=true, cv_error=" +
                                  numfmt::exp(self.fitter.best_model->second->cross_validation_error(), 3) + ")"));
    });
}

// A fitter method with `self` checked (an object made by __new__ alone holds no fitter).
template <class Body>
auto fitter_method(const char* member, Body body) {
    // The same adapter as in make_model_class, fixed to PyFitter and its class name.
    return [member, body](py::handle self, const py::args& args, const py::kwargs& kwargs) {
        return body(self_value<PyFitter>(self, "AnalyticContinuationFitter", member), args, kwargs);
    };
}

constexpr const char* kFitterDoc =
    "AnalyticContinuationFitter(config=None)\n--\n\n"
    "Main analytic continuation fitter with automatic model selection\n\n"
    "This class performs analytic continuation with cross-validation to\n"
    "automatically select the best model (multipole or Padé).\n\n"
    "Args:\n"
    "    config (ACConfig): Configuration object (optional)";

py::handle make_fitter_class(py::module_& scope) {
    py::options options;
    options.disable_function_signatures();
    py::class_<PyFitter> cls(scope, "AnalyticContinuationFitter", kFitterDoc);
    cls.def(py::init([](const py::args& args, const py::kwargs& kwargs) {
                return guarded_value<PyFitter>([&] { return fitter_new(args, kwargs); });
            }),
            "__init__(self, config=None)\n--\n\n");
    // fit's docstring lists both result shapes, because the dict keys depend on the rank of
    // f_data.
    cls.def("fit", fitter_method("fit", &fitter_fit),
            "fit(self, xi_data, f_data_real, f_data_imag)\n--\n\n"
            "Fit models to imaginary-axis data with automatic model selection\n\n"
            "Args:\n"
            "    xi_data: Imaginary frequencies, shape (n_points,)\n"
            "    f_data_real: Real part of function values, shape (n_points,) or (n_points, n_orbitals)\n"
            "    f_data_imag: Imaginary part of function values, shape (n_points,) or (n_points, n_orbitals)\n\n"
            "Returns:\n"
            "    Dictionary with 'has_model', 'cv_error' and 'is_stable' for one-dimensional data, or\n"
            "    'orbital_results' (one entry with 'orbital', 'cv_error' and 'is_stable' per fitted column)");
    cls.def("evaluate_real_axis", fitter_method("evaluate_real_axis", &fitter_evaluate_real_axis),
            "evaluate_real_axis(self, omega, eta=None)\n--\n\n"
            "Evaluate the fitted model on real frequency axis\n\n"
            "Args:\n"
            "    omega: Real frequencies, shape (n_omega,)\n"
            "    eta: Broadening η (default: the configuration's eta)\n\n"
            "Returns:\n"
            "    Tuple of (real, imag) arrays of f(ω + iη)");
    cls.def("spectral_function", fitter_method("spectral_function", &fitter_spectral_function),
            "spectral_function(self, omega, eta=None)\n--\n\n"
            "Compute spectral function A(ω) = -Im[Σ(ω)]/π\n\n"
            "Args:\n"
            "    omega: Real frequencies, shape (n_omega,)\n"
            "    eta: Broadening η (default: the configuration's eta)\n\n"
            "Returns:\n"
            "    Spectral function, shape (n_omega,)");
    cls.def("validate_causality", fitter_method("validate_causality", &fitter_validate_causality),
            "validate_causality(self, omega)\n--\n\n"
            "Validate causality and Kramers-Kronig relations\n\n"
            "Args:\n"
            "    omega: Real frequencies, shape (n_omega,)\n\n"
            "Returns:\n"
            "    Dictionary with 'violations', 'violation_fraction', 'kk_error' and 'kk_relative_error'");
    cls.def("get_best_model_info", fitter_method("get_best_model_info", &fitter_best_model_info),
            "get_best_model_info(self)\n--\n\n"
            "Get information about the best fitted model\n\n"
            "Returns:\n"
            "    Dictionary with 'has_model' and, when fitted, 'cv_error', 'is_stable', 'n_poles' and 'n_residues'");
    cls.def("__repr__", [](py::handle self) { return fitter_repr(self_value<PyFitter>(self, "AnalyticContinuationFitter", "__repr__")); });
    return cls;
}

}  // namespace

py::handle ac_config_class(py::module_& scope) {
    // Each class getter keeps its own function-local static cache and passes it to class_once with
    // its builder.
    static py::handle cache;
    return class_once("ACConfig", cache, [&] { return make_config_class(scope); });
}

py::handle multipole_model_class(py::module_& scope) {
    static py::handle cache;
    return class_once("MultipoleModel", cache, [&] {
        // MultipoleModel gets its docstrings, its repr prefix and multipole_new as the factory.
        return make_model_class<ac::MultipoleModel>(
            scope, "MultipoleModel",
            "MultipoleModel(n_poles, config=None)\n--\n\n"
            "Multi-pole expansion model for analytic continuation\n\n"
            "This model fits data to a sum of poles: f(z) = Σ_p A_p/(z - ω_p) + polynomial\n\n"
            "Args:\n"
            "    n_poles (int): Number of poles in the model\n"
            "    config (ACConfig): Configuration object (optional)",
            "__init__(self, n_poles, config=None)\n--\n\n", "MultipoleModel(cv_error=", &multipole_new);
    });
}

py::handle pade_model_class(py::module_& scope) {
    static py::handle cache;
    return class_once("PadeModel", cache, [&] {
        // PadeModel uses the same builder with pade_new and its own prefix.
        return make_model_class<ac::PadeModel>(
            scope, "PadeModel",
            "PadeModel(order, config=None)\n--\n\n"
            "Padé approximant model for analytic continuation\n\n"
            "This model fits data to a rational function: f(z) ≈ P_M(z)/Q_N(z)\n\n"
            "Args:\n"
            "    order (tuple): Order of approximant (M, N) for numerator and denominator\n"
            "    config (ACConfig): Configuration object (optional)",
            "__init__(self, order, config=None)\n--\n\n", "PadeModel(cv_error=", &pade_new);
    });
}

py::handle ac_fitter_class(py::module_& scope) {
    static py::handle cache;
    return class_once("AnalyticContinuationFitter", cache, [&] { return make_fitter_class(scope); });
}

}  // namespace tavrel::bind
