// The array, DF-tensor and PySCF-data files of module tavrel and the chunk planner: four methods of
// TavrelData (they read nothing of the object) and three module functions. Writers replace the file
// whole; readers return new arrays, or read-only maps of the file where a dataset really can be mapped.
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bindings/common/arrays.hpp"
#include "bindings/src/entries.hpp"
#include "common/log.hpp"
#include "common/memory.hpp"
#include "io/array_files.hpp"
#include "io/error.hpp"
#include "io/h5.hpp"
#include "io/replace.hpp"

namespace tavrel::bind {

namespace {

constexpr const char* kTarget = "tavrel::schema";
constexpr const char* kWriteFailed = "HDF5 write failed: ";
constexpr const char* kReadFailed = "HDF5 read failed: ";
constexpr std::uint64_t kDefaultChunkTarget = 2'097'152;  // the planner's default: 8 MiB cache / 4
constexpr unsigned kGzipLevel = 4;

// A NUL character in the file name is refused before anything is touched.
void check_file_name(const std::string& path, const char* prefix) {
    with_file_prefix(prefix, [&] { io::check_path(path); });
}

// The deflate level of a compression text: "gzip" (level 4) or none; other texts are refused before any
// file is touched. The docstrings of both writers list the same values.
std::optional<unsigned> deflate_of(const std::optional<std::string>& compression) {
    if (!compression) return std::nullopt;
    if (*compression != "gzip")
        raise_value_error("Unsupported compression '" + *compression + "': the accepted values are 'gzip' and None");
    return kGzipLevel;
}

py::module_ numpy() { return py::module_::import("numpy"); }

// `obj` as a NumPy array (no copy where NumPy makes none) whose values convert to float64 by a safe or
// same-kind cast; complex, text and object arrays are refused: TypeError `what` + ": " + reason.
py::array as_numpy(py::handle obj, const std::string& what) {
    py::module_ np = numpy();
    py::object a;
    try {
        a = np.attr("asarray")(obj);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) throw py::type_error(what + ": " + str_text(e.value()));
        throw;
    }
    py::object dtype = a.attr("dtype");
    if (!np.attr("can_cast")(dtype, np.attr("float64"), "same_kind").cast<bool>())
        throw py::type_error(what + ": cannot convert an array of dtype " + str_text(dtype) + " to float64");
    return py::reinterpret_borrow<py::array>(a);
}

// `a` as a C-contiguous, aligned, native float64 array: `a` itself when it is one, else a copy, checked
// against the memory ceiling first and charged to `what`.
py::array as_float64(const py::array& a, const std::string& what) {
    py::module_ np = numpy();
    const bool ready = (a.flags() & py::array::c_style) && a.attr("flags").attr("aligned").cast<bool>() &&
                       a.dtype().equal(py::dtype::of<double>());
    if (!ready) memory::require(memory::bytes_of(static_cast<std::uint64_t>(a.size()), sizeof(double)), what);
    py::list requirements;
    requirements.append("C");
    requirements.append("A");
    return py::reinterpret_borrow<py::array>(np.attr("require")(a, np.attr("float64"), requirements));
}

std::vector<std::uint64_t> shape_of(const py::array& a) {
    std::vector<std::uint64_t> shape(static_cast<std::size_t>(a.ndim()));
    for (std::size_t k = 0; k < shape.size(); ++k) shape[k] = static_cast<std::uint64_t>(a.shape(static_cast<py::ssize_t>(k)));
    return shape;
}

std::span<const double> values_of(const py::array& a) {
    return {static_cast<const double*>(a.data()), static_cast<std::size_t>(a.size())};
}

// HDF5 datasets have at most 32 dimensions.
void check_rank(const py::array& a, const std::string& what) {
    if (a.ndim() > H5S_MAX_RANK)
        raise_value_error(what + " has " + std::to_string(a.ndim()) + " dimensions; an HDF5 dataset holds at most " +
                          std::to_string(H5S_MAX_RANK));
}

// The default chunk of an array: the planner's halving for any rank, cut to the extents (none for a
// scalar or an empty array).
std::optional<std::vector<std::uint64_t>> default_chunk(const std::vector<std::uint64_t>& shape) {
    return io::clip_chunk(io::halve_chunk_extents(shape, sizeof(double), kDefaultChunkTarget), shape);
}

// ---- reading, with maps where they are honest -----------------------------------------------------

struct Loaded {
    std::vector<py::object> arrays;
    std::vector<bool> mapped;
};

// A new float64 array that takes over the values of `data`.
py::object new_array(io::ArrayData&& data) {
    const std::vector<std::size_t> shape(data.extents.begin(), data.extents.end());
    return to_numpy(shape, std::move(data.values));
}

// Closes a Python file object on every path.
struct ClosingFile {
    py::object file;
    ~ClosingFile() {
        if (!file) return;
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        PyObject* r = PyObject_CallMethod(file.ptr(), "close", nullptr);
        Py_XDECREF(r);
        PyErr_Clear();
        PyErr_Restore(type, value, trace);
    }
};

// Read-only maps (numpy.memmap) of the located datasets, made from `fd`, the descriptor of the very file
// whose layout was read (no name is looked up again: a file renamed over the path meanwhile, or a new one
// that the system gave the freed file's inode number, is never mapped). The descriptor stays the
// caller's; each map holds its own. False when the system refuses a map (or the file has become too
// short for one); `out` then holds nothing mapped.
bool map_datasets(int fd, const std::vector<io::ArrayData>& data, Loaded& out) {
    ClosingFile f;
    try {
        f.file = py::module_::import("io").attr("open")(fd, "rb", py::arg("closefd") = false);
        py::module_ np = numpy();
        for (std::size_t k = 0; k < data.size(); ++k) {
            const auto& d = data[k];
            if (!d.offset) continue;
            py::tuple shape(d.extents.size());
            for (std::size_t e = 0; e < d.extents.size(); ++e) shape[e] = py::int_(d.extents[e]);
            out.arrays[k] = np.attr("memmap")(f.file, py::arg("dtype") = "<f8", py::arg("mode") = "r",
                                              py::arg("offset") = *d.offset, py::arg("shape") = shape,
                                              py::arg("order") = "C");
            out.mapped[k] = true;
        }
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
    }
    return false;
}

// The datasets `names` of the file at `path`, all from one version of the file: new arrays, or, with
// `map`, read-only memory maps of the file where that is honest (see io::ArrayData: contiguous,
// allocated, uncompressed little-endian float64 on an 8-byte boundary inside the file). Everything else
// is read into memory; when the maps cannot be made, everything is read, from the same file.
Loaded load_arrays(const std::string& path, const std::vector<std::string>& names, bool map) {
    Loaded out{std::vector<py::object>(names.size()), std::vector<bool>(names.size(), false)};
    io::ArrayFile got = with_file_prefix(kReadFailed, [&] { return io::read_array_datasets(path, names, map); });
    if (got.file && !map_datasets(got.file.get(), got.datasets, out)) {
        out = Loaded{std::vector<py::object>(names.size()), std::vector<bool>(names.size(), false)};
        got.datasets = with_file_prefix(kReadFailed, [&] { return io::read_array_datasets(got.file, path, names); });
    }
    for (std::size_t k = 0; k < names.size(); ++k)
        if (!out.mapped[k]) out.arrays[k] = new_array(std::move(got.datasets[k]));
    return out;
}

// ---- TavrelData.save_array_to_hdf5 ------------------------------------------------------------------

// The dataset path must end in a name ("x", "g/x", "/g/x"; not "", "g/" or "g/.").
void check_dataset_name(const std::string& name) {
    with_file_prefix(kWriteFailed, [&] {
        if (name.find('\0') != std::string::npos) throw io::IoFailure("object name contained an unexpected NUL byte");
    });
    const auto slash = name.find_last_of('/');
    const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    if (last.empty() || last == ".") raise_value_error("dataset_name must end in a dataset name, got '" + name + "'");
}

py::object save_array_to_hdf5(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"TavrelData.save_array_to_hdf5",
                              {"path", "dataset_name", "array", "chunk_size", "compression"}, 3};
    auto [path, name, array, chunk_size, compression] =
        parse<Utf8, Utf8, Object, Opt<Seq<U64>>, Opt<U32>>(spec, args, kwargs);
    check_file_name(path, kWriteFailed);
    check_dataset_name(name);
    if (compression && *compression > 9)
        raise_value_error("compression must be a level from 0 to 9, got " + std::to_string(*compression));

    const py::array given = as_numpy(array, "argument 'array'");
    check_rank(given, "array");
    const auto shape = shape_of(given);
    std::optional<std::vector<std::uint64_t>> chunk;
    if (chunk_size) {
        if (chunk_size->size() != shape.size())
            raise_value_error("chunk_size has " + std::to_string(chunk_size->size()) + " extents, the array " +
                              std::to_string(shape.size()) + " dimensions");
        if (std::find(chunk_size->begin(), chunk_size->end(), 0) != chunk_size->end())
            raise_value_error("chunk_size must not hold a zero extent: " + io::h5::shape_text(*chunk_size));
        chunk = io::clip_chunk(*chunk_size, shape);
        std::uint64_t bytes = sizeof(double);
        for (const auto e : chunk.value_or(std::vector<std::uint64_t>{}))
            bytes = memory::bytes_of(bytes, e);
        if (bytes >= (std::uint64_t{1} << 32))
            raise_value_error("chunk_size " + io::h5::shape_text(*chunk) + " holds 4 GiB or more");
    } else if (shape.size() == 2 || shape.size() == 3 || compression) {
        chunk = default_chunk(shape);
    }
    const py::array a = as_float64(given, "argument 'array'");
    // Read in place during the write, whose interrupt checks may run a signal handler that changes it.
    CallScope::current().borrowed(a);
    io::ArrayDataset d{name, shape, values_of(a), chunk, std::nullopt, std::nullopt};
    // Deflate needs chunked storage: a scalar or empty array is stored as it is.
    if (compression && chunk) d.deflate = *compression;
    with_file_prefix(kWriteFailed, [&] {
        io::write_array_file(path, io::StartFrom::ExistingFile, std::span<const io::ArrayDataset>(&d, 1));
    });
    return py::none();
}

// ---- TavrelData.load_array_from_hdf5 ----------------------------------------------------------------

py::object load_array_from_hdf5(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"TavrelData.load_array_from_hdf5", {"path", "dataset_name", "lazy"}, 2};
    auto [path, name, lazy_arg] = parse<Utf8, Utf8, Maybe<Bool>>(spec, args, kwargs);
    const bool lazy = lazy_arg.value_or(false);
    check_file_name(path, kReadFailed);
    Loaded got = load_arrays(path, {name}, lazy);
    if (!lazy) return got.arrays[0];
    py::dict out;
    out["type"] = got.mapped[0] ? "memory_mapped" : "in_memory";
    out["path"] = py::str(path);
    out["dataset"] = py::str(name);
    out["data"] = got.arrays[0];
    return out;
}

// ---- TavrelData.save_df_tensors ---------------------------------------------------------------------

// A chunk cache of `mb` MiB: room for the bytes, and hash slots about 100 per chunk that fits (at least
// 521, at most 16,777,213), made odd.
io::h5::ChunkCache chunk_cache(std::uint64_t mb, const std::optional<std::vector<std::uint64_t>>& chunk) {
    const std::uint64_t bytes = std::min<std::uint64_t>(memory::bytes_of(mb, 1'048'576), std::numeric_limits<std::size_t>::max());
    std::uint64_t chunk_bytes = sizeof(double);
    for (const auto e : chunk.value_or(std::vector<std::uint64_t>{})) chunk_bytes = memory::bytes_of(chunk_bytes, e);
    const std::uint64_t fit = std::max<std::uint64_t>(bytes / chunk_bytes, 1);
    const std::uint64_t slots = std::clamp<std::uint64_t>(memory::bytes_of(fit, 100), 521, 16'777'213) | 1;
    return io::h5::ChunkCache{static_cast<std::size_t>(slots), static_cast<std::size_t>(bytes), 0.75};
}

// A view's elements in row-major order: the view itself when contiguous, else a copy into `keep`.
std::span<const double> row_major(const View<double>& v, std::vector<double>& keep) {
    if (v.c_contiguous()) return {v.ptr(), v.size()};
    keep = v.to_vector();
    return keep;
}

py::object save_df_tensors(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"TavrelData.save_df_tensors",
                              {"path", "df_3c", "df_2c", "compression", "chunk_cache_size"}, 3};
    auto [path, df_3c, df_2c, compression, cache_mb] =
        parse<Utf8, ArrayF64<3>, ArrayF64<2>, Opt<Str>, Opt<U64>>(spec, args, kwargs);
    const std::array<std::uint64_t, 3> e3{df_3c.shape(0), df_3c.shape(1), df_3c.shape(2)};
    const std::array<std::uint64_t, 2> e2{df_2c.shape(0), df_2c.shape(1)};
    const io::DfChunkPlan plan = io::plan_df_chunks(e3, e2);
    check_file_name(path, kWriteFailed);
    const auto deflate = deflate_of(compression);
    memory::Footprint need;
    if (!df_3c.c_contiguous()) need.add(sizeof(double), {{"df_3c", e3[0]}, {"df_3c", e3[1]}, {"df_3c", e3[2]}});
    if (!df_2c.c_contiguous()) need.add(sizeof(double), {{"df_2c", e2[0]}, {"df_2c", e2[1]}});
    need.require();

    TAVREL_INFO(kTarget, "Saving DF tensors to " + path + ": 3c" + io::h5::shape_text(e3) + " with chunks " +
                             io::h5::shape_text(plan.three_center) + ", 2c" + io::h5::shape_text(e2) + " with chunks " +
                             io::h5::shape_text(plan.two_center));
    if (compression) TAVREL_INFO(kTarget, "Using " + *compression + " compression");
    if (cache_mb) TAVREL_INFO(kTarget, "Using " + std::to_string(*cache_mb) + "MB chunk cache");

    std::vector<double> copy3, copy2;
    const std::vector<std::uint64_t> s3(e3.begin(), e3.end()), s2(e2.begin(), e2.end());
    io::ArrayDataset d[2] = {
        {"df_3c", s3, row_major(df_3c, copy3), io::clip_chunk(plan.three_center, s3), std::nullopt, std::nullopt},
        {"df_2c", s2, row_major(df_2c, copy2), io::clip_chunk(plan.two_center, s2), std::nullopt, std::nullopt},
    };
    for (auto& x : d) {
        if (x.chunk) x.deflate = deflate;
        if (cache_mb) x.cache = chunk_cache(*cache_mb, x.chunk);
    }
    with_file_prefix(kWriteFailed, [&] { io::write_array_file(path, io::StartFrom::Empty, d); });
    return py::none();
}

// ---- TavrelData.load_df_tensors ---------------------------------------------------------------------

py::object load_df_tensors(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"TavrelData.load_df_tensors", {"path", "memory_map"}, 1};
    auto [path, map_arg] = parse<Utf8, Maybe<Bool>>(spec, args, kwargs);
    check_file_name(path, kReadFailed);
    Loaded got = load_arrays(path, {"df_3c", "df_2c"}, map_arg.value_or(false));
    const char* names[2] = {"df_3c", "df_2c"};
    const py::ssize_t ranks[2] = {3, 2};
    for (std::size_t k = 0; k < 2; ++k) {
        const py::ssize_t rank = py::reinterpret_borrow<py::array>(got.arrays[k]).ndim();
        if (rank != ranks[k]) {
            const io::IoFailure wrong("dataset `/" + std::string(names[k]) + "` has " + std::to_string(rank) +
                                      " dimensions, not " + std::to_string(ranks[k]));
            raise_os_error(std::string(kReadFailed) + wrong.message(), io::naming_file(wrong, path));
        }
    }
    py::dict out;
    out["df_3c"] = got.arrays[0];
    out["df_2c"] = got.arrays[1];
    out["memory_mapped"] = py::bool_(got.mapped[0] && got.mapped[1]);
    out["path"] = py::str(path);
    return out;
}

// ---- save_pyscf_data / load_pyscf_data --------------------------------------------------------------

// An attribute of the molecule that PySCF keeps as an integer (`nao`, `natm`); older objects have methods
// of those names, which are called.
std::uint64_t molecule_count(const py::object& mol, const char* name) {
    py::object v = mol.attr(name);
    if (PyCallable_Check(v.ptr())) v = v();
    return U64::convert(v);
}

const char* const kMoNames[3] = {"mo_coeff", "mo_energy", "mo_occ"};

py::object save_pyscf_data(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"save_pyscf_data", {"path", "mf", "aux_basis", "compression"}, 2};
    return guarded([&] {
        auto [path, mf, aux_basis, compression] = parse<Utf8, Object, Opt<Utf8>, Opt<Str>>(spec, args, kwargs);
        check_file_name(path, kWriteFailed);
        const auto deflate = deflate_of(compression);
        if (aux_basis && aux_basis->find('\0') != std::string::npos)
            raise_os_error(std::string(kWriteFailed) + "string error: variable length string with internal null");

        py::dict out;
        py::object mol = mf.attr("mol");
        py::object mo[3] = {mf.attr(kMoNames[0]), mf.attr(kMoNames[1]), mf.attr(kMoNames[2])};
        const std::uint64_t nao = molecule_count(mol, "nao");
        const std::uint64_t natm = molecule_count(mol, "natm");
        out["nao"] = py::int_(nao);
        out["natm"] = py::int_(natm);
        out["path"] = py::str(path);
        if (aux_basis) out["aux_basis"] = py::str(*aux_basis);
        if (compression) out["compression"] = py::str(*compression);

        // Every conversion (which may run the caller's code) before any buffer is read.
        py::array arrays[3];
        for (std::size_t k = 0; k < 3; ++k) {
            const std::string what = std::string("argument 'mf': ") + kMoNames[k];
            arrays[k] = as_numpy(mo[k], what);
            check_rank(arrays[k], kMoNames[k]);
            arrays[k] = as_float64(arrays[k], what);
        }
        for (const auto& a : arrays) CallScope::current().borrowed(a);  // read in place, as above
        std::vector<io::ArrayDataset> d;
        for (std::size_t k = 0; k < 3; ++k) {
            const auto shape = shape_of(arrays[k]);
            io::ArrayDataset x{kMoNames[k], shape, values_of(arrays[k]), std::nullopt, std::nullopt, std::nullopt};
            if (deflate) {
                x.chunk = default_chunk(shape);
                if (x.chunk) x.deflate = deflate;
            }
            d.push_back(std::move(x));
        }
        std::vector<io::RootAttribute> attrs = {{"nao", nao, ""}, {"natm", natm, ""}};
        if (aux_basis) attrs.push_back({"aux_basis", std::nullopt, *aux_basis});

        TAVREL_INFO(kTarget, "Saving PySCF data to " + path + ": " + std::to_string(natm) + " atoms, " +
                                 std::to_string(nao) + " AOs");
        with_file_prefix(kWriteFailed, [&] { io::write_array_file(path, io::StartFrom::Empty, d, attrs); });
        return py::object(out);
    });
}

py::object load_pyscf_data(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"load_pyscf_data", {"path", "lazy_load"}, 1};
    return guarded([&] {
        auto [path, lazy_arg] = parse<Utf8, Maybe<Bool>>(spec, args, kwargs);
        const bool lazy = lazy_arg.value_or(false);
        check_file_name(path, kReadFailed);
        Loaded got = load_arrays(path, {kMoNames[0], kMoNames[1], kMoNames[2]}, lazy);
        py::dict out;
        out["path"] = py::str(path);
        out["lazy_load"] = py::bool_(lazy);
        for (std::size_t k = 0; k < 3; ++k) out[kMoNames[k]] = got.arrays[k];
        return py::object(out);
    });
}

// ---- optimize_hdf5_chunks ---------------------------------------------------------------------------

py::object optimize_hdf5_chunks(const py::args& args, const py::kwargs& kwargs) {
    static const ArgSpec spec{"optimize_hdf5_chunks", {"shape", "dtype_size", "cache_mb"}, 1};
    return guarded([&] {
        auto [shape, dtype_size, cache_mb] = parse<Seq<U64>, Maybe<U64>, Maybe<U64>>(spec, args, kwargs);
        std::vector<std::uint64_t> chunk = shape;
        if (shape.size() == 2 || shape.size() == 3)
            chunk = io::halve_chunk_extents(shape, dtype_size.value_or(8), io::chunk_target_bytes(cache_mb.value_or(8)));
        py::list out;
        for (const auto e : chunk) out.append(py::int_(e));
        return py::object(out);
    });
}

}  // namespace

const MethodDef kSaveArrayToHdf5Method{
    "save_array_to_hdf5", &save_array_to_hdf5,
    "save_array_to_hdf5($self, path, dataset_name, array, chunk_size=None, compression=None)\n--\n\n"
    "Save large NumPy arrays directly to HDF5 with optimal chunking\n\n"
    "Args:\n"
    "    path: HDF5 file path\n"
    "    dataset_name: Name of the dataset in HDF5\n"
    "    array: NumPy array to save\n"
    "    chunk_size: Optional chunk size for HDF5 dataset\n"
    "    compression: Compression level (0-9, None for no compression)\n\n"
    "Returns:\n"
    "    None"};

const MethodDef kLoadArrayFromHdf5Method{
    "load_array_from_hdf5", &load_array_from_hdf5,
    "load_array_from_hdf5($self, path, dataset_name, lazy=False)\n--\n\n"
    "Load large NumPy arrays from HDF5 with zero-copy when possible\n\n"
    "Args:\n"
    "    path: HDF5 file path\n"
    "    dataset_name: Name of the dataset in HDF5\n"
    "    lazy: If True, return a memory-mapped array instead of loading to RAM\n\n"
    "Returns:\n"
    "    NumPy array (either in-memory or memory-mapped)"};

const MethodDef kSaveDfTensorsMethod{
    "save_df_tensors", &save_df_tensors,
    "save_df_tensors($self, path, df_3c, df_2c, compression=None, chunk_cache_size=None)\n--\n\n"
    "Save DF tensors with optimal HDF5 settings\n\n"
    "Args:\n"
    "    path: HDF5 file path\n"
    "    df_3c: Three-center DF integrals (n_ao, n_ao, n_aux)\n"
    "    df_2c: Two-center metric (n_aux, n_aux)\n"
    "    compression: 'gzip' or None\n"
    "    chunk_cache_size: Size of chunk cache in MB"};

const MethodDef kLoadDfTensorsMethod{
    "load_df_tensors", &load_df_tensors,
    "load_df_tensors($self, path, memory_map=False)\n--\n\n"
    "Load DF tensors with memory mapping option\n\n"
    "Args:\n"
    "    path: HDF5 file path\n"
    "    memory_map: Use memory mapping for large arrays\n\n"
    "Returns:\n"
    "    Dictionary with 'df_3c' and 'df_2c' arrays"};

const FunctionDef kSavePyscfDataDef{
    "save_pyscf_data",
    "save_pyscf_data(path, mf, aux_basis=None, compression=None)\n--\n\n"
    "Save PySCF calculation data to optimized HDF5\n\n"
    "Args:\n"
    "    path: Output HDF5 file path\n"
    "    mf: PySCF mean-field object\n"
    "    aux_basis: Auxiliary basis name\n"
    "    compression: Compression type ('gzip', None)\n\n"
    "Returns:\n"
    "    Dictionary with save statistics",
    save_pyscf_data};

const FunctionDef kLoadPyscfDataDef{
    "load_pyscf_data",
    "load_pyscf_data(path, lazy_load=False)\n--\n\n"
    "Load PySCF calculation data from HDF5\n\n"
    "Args:\n"
    "    path: Input HDF5 file path\n"
    "    lazy_load: Use memory mapping for large arrays\n\n"
    "Returns:\n"
    "    Dictionary with loaded data compatible with PySCF",
    load_pyscf_data};

const FunctionDef kOptimizeHdf5ChunksDef{
    "optimize_hdf5_chunks",
    "optimize_hdf5_chunks(shape, dtype_size=8, cache_mb=8)\n--\n\n"
    "Calculate optimal HDF5 chunk sizes for given array dimensions\n\n"
    "Args:\n"
    "    shape: Tuple of array dimensions\n"
    "    dtype_size: Size of data type in bytes (8 for float64)\n"
    "    cache_mb: Target cache size in MB\n\n"
    "Returns:\n"
    "    Optimal chunk dimensions",
    optimize_hdf5_chunks};

}  // namespace tavrel::bind
