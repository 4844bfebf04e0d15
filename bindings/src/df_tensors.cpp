// DFTensorsHDF5 and DFMetadata. Module tavrel and module tavrel_core each carry their own pair of types:
// the same code instantiated for two tags, so the two pairs are distinct Python types whose methods
// return objects of their own module's types.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bindings/common/arrays.hpp"
#include "bindings/common/instance.hpp"
#include "bindings/src/entries.hpp"
#include "common/memory.hpp"
#include "io/df_tensors.hpp"
#include "io/error.hpp"

namespace tavrel::bind {

namespace {

// pybind11 registers one Python type per C++ type, so this tag, used only as a template argument,
// is what gives the tavrel and tavrel_core modules their own classes.
enum class Owner { Tavrel, Core };

template <Owner O>
struct PyDFMetadata {
    io::DFMetadata meta;
    // Taken shared by save_hdf5 and every reader method for as long as they use the record.
    BorrowFlag borrow;
};

template <Owner O>
struct PyDFTensors {
    io::DFTensorsHDF5 record;
    BorrowFlag borrow;
};

// A file name: a str only (a path object or bytes is refused), turned into the bytes the operating
// system sees as os.fsencode does, so that a name holding undecodable bytes (surrogate escapes) names
// that very file rather than a look-alike.
struct FileName {
    using type = std::string;
    static type convert(py::handle h) {
        if (!PyUnicode_Check(h.ptr())) throw ConversionTypeError{"'" + type_name(h) + "' object cannot be converted to 'str'"};
        // PyUnicode_EncodeFSDefault returns a new reference, which reinterpret_steal takes over.
        // On failure it returns null with a Python exception set, which the next line raises.
        py::object b = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(h.ptr()));
        if (!b) throw py::error_already_set();
        // The length comes from the bytes object, so a name with an embedded NUL byte is kept
        // whole rather than cut short.
        return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
    }
};

// A text handed back to Python. Texts read from a file need not be valid UTF-8: undecodable bytes show
// as U+FFFD instead of failing the call.
py::str text(const std::string& s) {
    // The "replace" handler turns each undecodable byte into U+FFFD. A null result only comes with
    // a Python error already set.
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
    if (o == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

// A row-major copy of any two-dimensional view (row-major, column-major, reversed or strided), so that
// every record this class holds can be written.
io::DFMatrix copy_row_major(const View<double>& v) {
    const std::size_t rows = v.shape(0), cols = v.shape(1);
    UninitVector<double> out(rows * cols);  // the caller's footprint covered it; every element is written
    // A view with no rows or no columns gives an empty matrix that keeps its shape, for example
    // 0x5.
    if (out.empty()) return io::DFMatrix(std::move(out), rows, cols);
    // A C-contiguous view already has the target layout, so rows*cols doubles are copied in one
    // step.
    if (v.c_contiguous()) {
        std::memcpy(out.data(), v.ptr(), out.size() * sizeof(double));
    } else {
        // Tiles keep both the strided reads and the row-major writes within cache.
        constexpr std::size_t B = 32;
        // With B=32, a 70x40 view is walked in tiles starting at rows 0, 32 and 64 and at columns
        // 0 and 32. The std::min bounds clip the last tiles to rows 64–69 and columns 32–39.
        for (std::size_t i0 = 0; i0 < rows; i0 += B)
            for (std::size_t j0 = 0; j0 < cols; j0 += B)
                for (std::size_t i = i0; i < std::min(rows, i0 + B); ++i)
                    for (std::size_t j = j0; j < std::min(cols, j0 + B); ++j) out[i * cols + j] = v(i, j);
    }
    return io::DFMatrix(std::move(out), rows, cols);
}

// Always returns a row-major NumPy array of rows*cols elements. A row-major record copies its
// first n values directly, and any other layout is read element by element through at(i, j).
py::array_t<double> to_array(const io::DFMatrix& m) {
    const std::size_t n = static_cast<std::size_t>(m.rows * m.cols);
    std::vector<double> out;
    if (m.row_major()) {
        out.assign(m.data.begin(), m.data.begin() + static_cast<std::ptrdiff_t>(n));
    } else {
        out.resize(n);
        for (std::uint64_t i = 0; i < m.rows; ++i)
            for (std::uint64_t j = 0; j < m.cols; ++j) out[i * m.cols + j] = m.at(i, j);
    }
    return to_numpy(Array<double>({static_cast<std::size_t>(m.rows), static_cast<std::size_t>(m.cols)}, std::move(out)));
}

// Gives, for example, "DFMetadata(naux=100, nao=20, nocc=5, nvir=15, auxbasis='x', basis='y')".
// The basis names are inserted as they are, inside single quotes.
std::string counts_repr(const char* cls, const io::DFMetadata& m) {
    return std::string(cls) + "(naux=" + std::to_string(m.naux) + ", nao=" + std::to_string(m.nao) +
           ", nocc=" + std::to_string(m.nocc) + ", nvir=" + std::to_string(m.nvir) + ", auxbasis='" + m.auxbasis +
           "', basis='" + m.basis + "')";
}

// ---- DFMetadata -------------------------------------------------------------------------------------

template <Owner O>
PyDFMetadata<O> metadata_new(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"DFMetadata.__init__", {"naux", "nao", "nocc", "nvir", "auxbasis", "basis"}, 6};
    auto [naux, nao, nocc, nvir, auxbasis, basis] = parse<U64, U64, U64, U64, Str, Str>(spec, args, kwargs);
    io::DFMetadata m;
    m.naux = naux;
    m.nao = nao;
    m.nocc = nocc;
    m.nvir = nvir;
    m.auxbasis = std::move(auxbasis);
    m.basis = std::move(basis);
    // Metadata built from Python always carries the version "2.4" written here.
    // DFTensorsHDF5.__init__ takes its version from io::kDFSchemaVersion instead.
    m.version = "2.4";
    return PyDFMetadata<O>{std::move(m), {}};
}

template <Owner O>
py::handle make_metadata_class(py::module_& scope) {
    using Py = PyDFMetadata<O>;
    py::options options;
    // Stops pybind11 from putting its own generated signature in the docstrings, so the
    // hand-written "name(...)\n--\n\n" headers work as text signatures.
    options.disable_function_signatures();
    py::class_<Py> cls(scope, "DFMetadata",
                       "DFMetadata(naux, nao, nocc, nvir, auxbasis, basis)\n--\n\nPython wrapper for DF tensor metadata");
    // The factory takes *args and **kwargs and returns the wrapper struct by value, and pybind11
    // moves it into the new instance.
    cls.def(py::init([](const py::args& args, const py::kwargs& kwargs) {
                return guarded_value<Py>([&] { return metadata_new<O>(args, kwargs); });
            }),
            "__init__(self, naux, nao, nocc, nvir, auxbasis, basis)\n--\n\n");
    // Looks up the wrapped struct from self, passing on the class and member names it is given,
    // and returns its metadata by reference.
    const auto meta = [](py::handle self, const char* member) -> const io::DFMetadata& {
        return self_value<Py>(self, "DFMetadata", member).meta;
    };
    // Counts are returned as Python ints. The three text properties below go through text(), so a
    // string loaded from a file that is not valid UTF-8 still reads.
    cls.def_property_readonly("naux", [meta](py::handle self) { return meta(self, "naux").naux; });
    cls.def_property_readonly("nao", [meta](py::handle self) { return meta(self, "nao").nao; });
    cls.def_property_readonly("nocc", [meta](py::handle self) { return meta(self, "nocc").nocc; });
    cls.def_property_readonly("nvir", [meta](py::handle self) { return meta(self, "nvir").nvir; });
    cls.def_property_readonly("auxbasis", [meta](py::handle self) { return text(meta(self, "auxbasis").auxbasis); });
    cls.def_property_readonly("basis", [meta](py::handle self) { return text(meta(self, "basis").basis); });
    cls.def_property_readonly("version", [meta](py::handle self) { return text(meta(self, "version").version); });
    cls.def("__repr__", [meta](py::handle self) { return text(counts_repr("DFMetadata", meta(self, "__repr__"))); });
    return cls;
}

// ---- DFTensorsHDF5 ----------------------------------------------------------------------------------

template <Owner O>
PyDFTensors<O> tensors_new(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"DFTensorsHDF5.__init__",
                              {"metric_2c", "cderi_3c", "ia_p", "ij_p", "naux", "nao", "nocc", "nvir", "auxbasis",
                               "basis"},
                              10};
    // Each array is parsed as a 2-D float64 view in its own layout and strides. Only the row-major
    // copies below are stored.
    auto [metric, cderi, ia, ij, naux, nao, nocc, nvir, auxbasis, basis] =
        parse<ArrayF64<2>, ArrayF64<2>, ArrayF64<2>, ArrayF64<2>, U64, U64, U64, U64, Str, Str>(spec, args, kwargs);
    // The four row-major copies, refused at once when the machine cannot hold them (a zero-stride view
    // looks small to the caller).
    memory::Footprint need;
    // The requirement is computed from shape products, not from the memory the views span. For
    // example, a 500x500 metric counts as 250000 doubles, about 2 MB.
    need.add(sizeof(double), {{"metric_2c", metric.shape(0)}, {"metric_2c", metric.shape(1)}})
        .add(sizeof(double), {{"cderi_3c", cderi.shape(0)}, {"cderi_3c", cderi.shape(1)}})
        .add(sizeof(double), {{"ia_p", ia.shape(0)}, {"ia_p", ia.shape(1)}})
        .add(sizeof(double), {{"ij_p", ij.shape(0)}, {"ij_p", ij.shape(1)}})
        .require();
    io::DFTensorsHDF5 r;
    // After these four copies the record holds only row-major data, whatever strides the caller's
    // arrays had.
    r.metric_2c = copy_row_major(metric);
    r.cderi_3c = copy_row_major(cderi);
    r.ia_p = copy_row_major(ia);
    r.ij_p = copy_row_major(ij);
    r.metadata.naux = naux;
    r.metadata.nao = nao;
    r.metadata.nocc = nocc;
    r.metadata.nvir = nvir;
    r.metadata.auxbasis = std::move(auxbasis);
    r.metadata.basis = std::move(basis);
    r.metadata.version = io::kDFSchemaVersion;
    return PyDFTensors<O>{std::move(r), {}};
}

// Converts the file name first, then holds a shared borrow on the object while the file is
// written. A failure is reported with "HDF5 write failed: " in front, and the method returns None.
template <Owner O>
py::object tensors_save(PyDFTensors<O>& self, const py::args& args, const py::kwargs& kwargs) {
    return guarded([&] {
        static const ArgSpec spec{"save_hdf5", {"filename"}, 1};
        auto [filename] = parse<FileName>(spec, args, kwargs);
        SharedBorrow hold(self.borrow);
        with_file_prefix("HDF5 write failed: ", [&] { io::write_df_tensors_hdf5(self.record, filename); });
        return py::object(py::none());
    });
}

// Bound as a static method. The record read from the file is wrapped in a PyDFTensors with a fresh
// borrow flag.
template <Owner O>
py::object tensors_load(const py::args& args, const py::kwargs& kwargs) {
    return guarded([&] {
        static const ArgSpec spec{"load_hdf5", {"filename"}, 1};
        auto [filename] = parse<FileName>(spec, args, kwargs);
        io::DFTensorsHDF5 record =
            with_file_prefix("HDF5 read failed: ", [&] { return io::read_df_tensors_hdf5(filename); });
        // py::cast finds the Python type through PyDFTensors<O>, so the loaded object belongs to
        // the same module as the class the method was called on.
        return py::cast(PyDFTensors<O>{std::move(record), {}});
    });
}

// O plays no part in the body. All seven metadata fields go into the dict, with the texts decoded
// as in text().
template <Owner O>
py::dict metadata_dict(const io::DFMetadata& m) {
    py::dict d;
    d["naux"] = py::int_(m.naux);
    d["nao"] = py::int_(m.nao);
    d["nocc"] = py::int_(m.nocc);
    d["nvir"] = py::int_(m.nvir);
    d["auxbasis"] = text(m.auxbasis);
    d["basis"] = text(m.basis);
    d["version"] = text(m.version);
    return d;
}

// A method without arguments that reads the record.
template <Owner O, class Body>
auto reader(const char* name, Body body) {
    return [name, body](py::handle self, const py::args& args, const py::kwargs& kwargs) {
        PyDFTensors<O>& v = self_value<PyDFTensors<O>>(self, "DFTensorsHDF5", name);
        return guarded([&] {
            no_args(name, args, kwargs);
            SharedBorrow hold(v.borrow);
            return py::object(body(v.record));
        });
    };
}

template <Owner O>
py::handle make_tensors_class(py::module_& scope) {
    using Py = PyDFTensors<O>;
    py::options options;
    options.disable_function_signatures();
    py::class_<Py> cls(scope, "DFTensorsHDF5",
                       "DFTensorsHDF5(metric_2c, cderi_3c, ia_p, ij_p, naux, nao, nocc, nvir, auxbasis, basis)\n--\n\n"
                       "Python wrapper for S2.4 DF tensor HDF5 I/O");
    cls.def(py::init([](const py::args& args, const py::kwargs& kwargs) {
                return guarded_value<Py>([&] { return tensors_new<O>(args, kwargs); });
            }),
            "__init__(self, metric_2c, cderi_3c, ia_p, ij_p, naux, nao, nocc, nvir, auxbasis, basis)\n--\n\n");
    // self is taken as a handle and resolved through self_value, so the class and method names can
    // be passed along to it.
    cls.def(
        "save_hdf5",
        [](py::handle self, const py::args& args, const py::kwargs& kwargs) {
            return tensors_save<O>(self_value<Py>(self, "DFTensorsHDF5", "save_hdf5"), args, kwargs);
        },
        "save_hdf5($self, filename)\n--\n\nSave DF tensors to HDF5 file");
    cls.def_static("load_hdf5", &tensors_load<O>, "load_hdf5(filename)\n--\n\nLoad DF tensors from HDF5 file");
    cls.def("get_metric_2c", reader<O>("get_metric_2c", [](const io::DFTensorsHDF5& r) { return to_array(r.metric_2c); }),
            "get_metric_2c($self)\n--\n\nGet metric_2c as numpy array");
    cls.def("get_cderi_3c", reader<O>("get_cderi_3c", [](const io::DFTensorsHDF5& r) { return to_array(r.cderi_3c); }),
            "get_cderi_3c($self)\n--\n\nGet cderi_3c as numpy array");
    cls.def("get_ia_p", reader<O>("get_ia_p", [](const io::DFTensorsHDF5& r) { return to_array(r.ia_p); }),
            "get_ia_p($self)\n--\n\nGet ia_p as numpy array");
    cls.def("get_ij_p", reader<O>("get_ij_p", [](const io::DFTensorsHDF5& r) { return to_array(r.ij_p); }),
            "get_ij_p($self)\n--\n\nGet ij_p as numpy array");
    cls.def("get_metadata",
            reader<O>("get_metadata", [](const io::DFTensorsHDF5& r) { return metadata_dict<O>(r.metadata); }),
            "get_metadata($self)\n--\n\nGet metadata as Python dict");
    // Copy-initialising from the const record gives the new DFMetadata its own copy of the
    // metadata and a fresh borrow flag.
    cls.def("get_metadata_obj", reader<O>("get_metadata_obj", [](const io::DFTensorsHDF5& r) {
                return py::cast(PyDFMetadata<O>{r.metadata, {}});
            }),
            "get_metadata_obj($self)\n--\n\nGet metadata object");
    // Reads the metadata counts directly, without taking the borrow.
    cls.def("__repr__", [](py::handle self) {
        const Py& v = self_value<Py>(self, "DFTensorsHDF5", "__repr__");
        return text(counts_repr("DFTensorsHDF5", v.record.metadata));
    });
    return cls;
}

// The function-local static is separate for each tag, so the tavrel and tavrel_core DFTensorsHDF5
// types each keep their own cached handle, and class_once builds each one through its builder.
template <Owner O>
py::handle tensors_class(py::module_& scope) {
    static py::handle cache;
    return class_once("DFTensorsHDF5", cache, [&] { return make_tensors_class<O>(scope); });
}

template <Owner O>
py::handle metadata_class(py::module_& scope) {
    static py::handle cache;
    return class_once("DFMetadata", cache, [&] { return make_metadata_class<O>(scope); });
}

}  // namespace

// Registers the tavrel-tagged pair in the module behind the Registrar, with DFTensorsHDF5 added
// before DFMetadata.
void register_df_classes(Registrar& r) {
    r.add_class("DFTensorsHDF5", tensors_class<Owner::Tavrel>(r.module()));
    r.add_class("DFMetadata", metadata_class<Owner::Tavrel>(r.module()));
}

// These give tavrel_core its own types, built with the Core tag into the scope it passes.
py::handle core_df_tensors_class(py::module_& scope) { return tensors_class<Owner::Core>(scope); }
py::handle core_df_metadata_class(py::module_& scope) { return metadata_class<Owner::Core>(scope); }

}  // namespace tavrel::bind
