#include "io/h5.hpp"

#include <H5PLpublic.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>

#include "common/interrupt.hpp"
#include "common/memory.hpp"
#include "io/error.hpp"
#include "io/h5_checks.hpp"
#include "io/regular_file.hpp"

namespace tavrel::io::h5 {

namespace {

std::recursive_mutex& process_mutex() {
    static std::recursive_mutex m;
    return m;
}

// The tag of the opaque type that variable-length texts are read into as their stored references.
constexpr const char* kStoredTextTag = "tavrel stored text reference";

// A conversion from a stored variable-length text to the opaque type of the same size tagged
// kStoredTextTag: the bytes stay as the file holds them (length, heap collection address, object index),
// so that reading them never touches the file's global heap (see stored_texts).
herr_t keep_stored_text(hid_t src, hid_t dst, H5T_cdata_t* cdata, std::size_t, std::size_t, std::size_t, void*, void*,
                        hid_t) {
    if (cdata->command != H5T_CONV_INIT) return 0;
    if (H5Tget_class(src) != H5T_STRING || H5Tis_variable_str(src) <= 0 || H5Tget_class(dst) != H5T_OPAQUE ||
        H5Tget_size(src) != H5Tget_size(dst))
        return -1;
    char* tag = H5Tget_tag(dst);
    const bool ours = tag != nullptr && std::strcmp(tag, kStoredTextTag) == 0;
    H5free_memory(tag);
    if (!ours) return -1;
    cdata->need_bkg = H5T_BKG_NO;
    return 0;
}

// Whether a file opened for reading takes the shared file lock, as the library decides it: from the
// environment variable HDF5_USE_FILE_LOCKING, which it reads once ("FALSE" or "0": no lock).
bool reads_take_lock() {
    static const bool take = [] {
        const char* v = std::getenv("HDF5_USE_FILE_LOCKING");
        return v == nullptr || (std::strcmp(v, "FALSE") != 0 && std::strcmp(v, "0") != 0);
    }();
    return take;
}

// Runs once, under the lock: no exit-time clean-up by the library (our handles may outlive it in static
// objects), no automatic error-stack printing, no plugins, no external links.
void initialise_library() {
    static const bool done = [] {
        (void)reads_take_lock();  // read when the library reads it
        H5dont_atexit();
        H5open();
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        // Files are untrusted: a filter the library does not build in must never make it load a plugin
        // (the shared objects of HDF5_PLUGIN_PATH would run in this process), and an external link must
        // never make it open another file (any path: a FIFO blocks for ever). Without the external link
        // class the library refuses to follow such a link; the layer names it (see `exists`).
        (void)H5PLset_loading_state(0);
        (void)H5Lunregister(H5L_TYPE_EXTERNAL);
        const hid_t text = H5Tcopy(H5T_C_S1);
        const hid_t raw = H5Tcreate(H5T_OPAQUE, 16);
        if (text >= 0 && raw >= 0 && H5Tset_size(text, H5T_VARIABLE) >= 0)
            (void)H5Tregister(H5T_PERS_SOFT, "tavrel stored text", text, raw, keep_stored_text);
        if (text >= 0) H5Tclose(text);
        if (raw >= 0) H5Tclose(raw);
        H5Eclear2(H5E_DEFAULT);
        return true;
    }();
    (void)done;
}

herr_t take_innermost(unsigned n, const H5E_error2_t* err, void* out) {
    if (n == 0 && err->desc != nullptr) *static_cast<std::string*>(out) = err->desc;
    return 0;
}

// The library's description made short: the system's error text when it quotes one, else its first line.
std::string short_reason(const std::string& desc) {
    static const std::string key = "error message = '";
    const auto at = desc.find(key);
    if (at != std::string::npos) {
        const auto end = desc.find('\'', at + key.size());
        if (end != std::string::npos) return desc.substr(at + key.size(), end - at - key.size());
    }
    return desc.substr(0, desc.find('\n'));
}

// A name handed to the C library, which would cut it at a NUL character.
std::string c_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) throw IoFailure("object name contained an unexpected NUL byte");
    return std::string(name);
}

std::string join(const std::string& base, std::string_view name) {
    if (!name.empty() && name.front() == '/') return std::string(name);
    if (base == "/") return "/" + std::string(name);
    return base + "/" + std::string(name);
}

// Product of extents; nullopt when it wraps.
std::optional<std::uint64_t> product(std::span<const std::uint64_t> extents) {
    std::uint64_t n = 1;
    for (const auto e : extents)
        if (__builtin_mul_overflow(n, e, &n)) return std::nullopt;
    return n;
}

const char* element_name(Element e) {
    switch (e) {
        case Element::Int32: return "int32";
        case Element::UInt64: return "uint64";
        case Element::Float64: return "float64";
        case Element::String: return "strings";
    }
    return "?";
}

Handle vl_string_type(H5T_cset_t cset) {
    Handle t = make(H5Tcopy(H5T_C_S1), Kind::Datatype, "cannot make a string type");
    if (H5Tset_size(t.id(), H5T_VARIABLE) < 0 || H5Tset_cset(t.id(), cset) < 0) fail("cannot make a string type");
    return t;
}

hid_t file_type(Element e) {
    switch (e) {
        case Element::Int32: return H5T_STD_I32LE;
        case Element::UInt64: return H5T_STD_U64LE;
        case Element::Float64: return H5T_IEEE_F64LE;
        case Element::String: break;
    }
    return H5I_INVALID_HID;
}

template <class T>
hid_t memory_type() {
    if constexpr (std::is_same_v<T, std::int32_t>) return H5T_NATIVE_INT32;
    else if constexpr (std::is_same_v<T, std::int64_t>) return H5T_NATIVE_INT64;
    else if constexpr (std::is_same_v<T, std::uint64_t>) return H5T_NATIVE_UINT64;
    else return H5T_NATIVE_DOUBLE;
}

template <class T>
constexpr Element element_of() {
    if constexpr (std::is_same_v<T, std::int32_t>) return Element::Int32;
    else if constexpr (std::is_same_v<T, std::uint64_t>) return Element::UInt64;
    else return Element::Float64;
}

// The element type of a stored type, as this layer writes them; nullopt for any other type.
std::optional<Element> stored_element(hid_t type) {
    const H5T_class_t cls = H5Tget_class(type);
    const std::size_t size = H5Tget_size(type);
    if (cls == H5T_INTEGER) {
        const bool is_signed = H5Tget_sign(type) == H5T_SGN_2;
        if (size == 4 && is_signed) return Element::Int32;
        if (size == 8 && !is_signed) return Element::UInt64;
    } else if (cls == H5T_FLOAT && size == 8) {
        return Element::Float64;
    } else if (cls == H5T_STRING && H5Tis_variable_str(type) > 0) {
        return Element::String;
    }
    return std::nullopt;
}

// The dataspace's extents; none for scalar. `what` names the object for messages.
std::vector<std::uint64_t> space_extents(hid_t space, const std::string& what) {
    const H5S_class_t cls = H5Sget_simple_extent_type(space);
    if (cls == H5S_SCALAR) return {};
    if (cls != H5S_SIMPLE) throw IoFailure(what + " has no extent");
    const int rank = H5Sget_simple_extent_ndims(space);
    if (rank < 0) fail("cannot read the extent of " + what);
    std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
    if (H5Sget_simple_extent_dims(space, dims.data(), nullptr) < 0) fail("cannot read the extent of " + what);
    return {dims.begin(), dims.end()};
}

std::uint64_t element_count(std::span<const std::uint64_t> extents, std::uint64_t element_size, const std::string& what) {
    const auto n = product(extents);
    std::uint64_t bytes = 0;
    if (!n || __builtin_mul_overflow(*n, element_size, &bytes) || bytes > memory::machine_bytes())
        throw IoFailure(what + " " + shape_text(extents) + " is larger than the memory of this machine (" +
                        std::to_string(memory::machine_bytes()) + " bytes)");
    return *n;
}

// What a numeric read accepts: integers of up to 8 bytes for integer reads, integers and floats for
// float64 reads.
void check_numeric_type(hid_t type, bool want_float, const std::string& what, const char* want) {
    const H5T_class_t cls = H5Tget_class(type);
    const bool ok = (cls == H5T_INTEGER && H5Tget_size(type) <= 8) || (want_float && cls == H5T_FLOAT);
    if (!ok) throw IoFailure(what + " does not hold " + want + " values");
    // The bit fields of the stored number must lie inside its bytes (fewer unused bits than used ones, and
    // fewer than 64), and a float's fields inside its
    // precision without overlapping, at most 16 bytes with the IEEE exponent bias of its exponent size:
    // the library converts a damaged description without asking.
    const std::size_t bits = 8 * H5Tget_size(type);
    const std::size_t precision = H5Tget_precision(type);
    const int offset = H5Tget_offset(type);
    bool sound = bits > 0 && precision > 0 && offset >= 0 && precision + static_cast<std::size_t>(offset) <= bits &&
                 bits - precision < std::min<std::size_t>(precision, 64);
    if (sound && cls == H5T_FLOAT) {
        std::size_t spos = 0, epos = 0, esize = 0, mpos = 0, msize = 0;
        sound = H5Tget_fields(type, &spos, &epos, &esize, &mpos, &msize) >= 0 && esize > 0 && esize < 64 &&
                msize > 0 && spos < precision && epos + esize <= precision && mpos + msize <= precision &&
                (mpos + msize <= epos || epos + esize <= mpos) && (spos < mpos || spos >= mpos + msize) &&
                (spos < epos || spos >= epos + esize) && H5Tget_norm(type) != H5T_NORM_ERROR && bits <= 128 &&
                H5Tget_ebias(type) == (std::size_t{1} << (esize - 1)) - 1;
    }
    H5Eclear2(H5E_DEFAULT);
    if (!sound) throw IoFailure(what + " has a damaged number type");
}

// A whole dataset is read and written in boxes of whole chunks (of elements for unchunked data), with a
// check for an interrupt between boxes. A read's box holds at most kReadBoxChunks chunks and about
// kReadBoxBytes bytes: the library keeps bookkeeping for every chunk a read touches (a file of a million
// one-value chunks made a single read take 4 GB). A write's box holds about kWriteBoxBytes bytes, so that
// Ctrl-C is answered within a fraction of a second even with deflate at level 9.
constexpr std::uint64_t kReadBoxChunks = 256;
constexpr std::uint64_t kReadBoxBytes = std::uint64_t{64} << 20;
constexpr std::uint64_t kWriteBoxBytes = std::uint64_t{4} << 20;

// The boxes of a whole dataset: its extents, and the box's extents in elements (whole chunks; the boxes
// at the far ends are cut by the extents). No box extents: one call takes everything.
struct Boxes {
    std::vector<hsize_t> dims;
    std::vector<hsize_t> box;
    bool chunked = false;
};

// The box for the dataset `ds` of extents `dims` and elements of `element_size` bytes: its unit (a chunk,
// clipped to the extents, or one element) grown from the innermost dimension outwards, each dimension to
// its whole extent while the box stays within `max_bytes` (and `max_chunks` chunks of chunked data), the
// first that cannot to as many units as fit (at least one), the dimensions before it to one unit. Nothing
// when the library fails (its error stack holds why). The caller holds the lock.
std::optional<Boxes> plan_boxes(hid_t ds, std::vector<hsize_t> dims, std::uint64_t element_size,
                                std::uint64_t max_bytes, std::uint64_t max_chunks) {
    Boxes out{std::move(dims), {}, false};
    const int rank = static_cast<int>(out.dims.size());
    std::vector<hsize_t> unit(out.dims.size(), 1);
    {
        const hid_t plist = H5Dget_create_plist(ds);
        if (plist < 0) return std::nullopt;
        const Handle dcpl(plist, Kind::PropList);
        out.chunked = H5Pget_layout(dcpl.id()) == H5D_CHUNKED;
        if (out.chunked && rank > 0 && H5Pget_chunk(dcpl.id(), rank, unit.data()) != rank) return std::nullopt;
    }
    std::uint64_t unit_bytes = std::max<std::uint64_t>(element_size, 1);
    for (int i = 0; i < rank; ++i) {
        unit[i] = std::clamp<hsize_t>(unit[i], 1, std::max<hsize_t>(out.dims[i], 1));
        unit_bytes = memory::bytes_of(unit_bytes, unit[i]);
    }
    std::uint64_t per_box = std::max<std::uint64_t>(max_bytes / unit_bytes, 1);
    if (out.chunked) per_box = std::min(per_box, max_chunks);
    std::uint64_t inner = 1;  // units in the box along the dimensions after `cut`
    for (int cut = rank - 1; cut >= 0; --cut) {
        const std::uint64_t units = out.dims[cut] / unit[cut] + (out.dims[cut] % unit[cut] != 0);
        std::uint64_t next = 0;
        if (!__builtin_mul_overflow(inner, units, &next) && next <= per_box) {
            inner = next;
            continue;
        }
        out.box = unit;
        for (int i = cut + 1; i < rank; ++i) out.box[i] = out.dims[i];
        out.box[cut] = std::min<hsize_t>(out.dims[cut], std::max<std::uint64_t>(per_box / inner, 1) * unit[cut]);
        break;
    }
    return out;
}

// Calls `step(start, count)` for every box, in row-major order over the grid of boxes, with a check for
// an interrupt before each but the first; false as soon as a step returns false. A dataset without
// values calls nothing.
template <class Step>
bool for_each_box(const Boxes& b, Step&& step) {
    const std::size_t rank = b.dims.size();
    if (std::find(b.dims.begin(), b.dims.end(), hsize_t{0}) != b.dims.end()) return true;
    std::vector<hsize_t> start(rank, 0), count(rank);
    for (bool first = true;; first = false) {
        if (!first) poll_interrupt();
        for (std::size_t k = 0; k < rank; ++k) count[k] = std::min<hsize_t>(b.box[k], b.dims[k] - start[k]);
        if (!step(start, count)) return false;
        // The next box, like an odometer; none left: done.
        std::size_t k = rank;
        for (;;) {
            if (k == 0) return true;
            --k;
            start[k] += b.box[k];
            if (start[k] < b.dims[k]) break;
            start[k] = 0;
        }
    }
}

// The chunk cache of a dataset opened without one given: 8 MiB, the default of the library's 2.0 series
// (which h5py carries), and room for one chunk, up to kReadBoxBytes, when a chunk is larger. With the
// 1.14 default of 1 MiB, a read of 512 KiB deflated chunks freed and faulted in its filters' buffers
// anew for every chunk (h5py given 1 MiB took 1.6 times as long on 500 MB of DF tensors).
constexpr std::size_t kDefaultChunkCacheBytes = std::size_t{8} << 20;

// The bytes of one chunk of the dataset `id` as its description states them (0 when it is not chunked or
// the description cannot be read; saturating). The caller holds the lock.
std::uint64_t chunk_bytes(hid_t id) {
    const Handle dcpl(H5Dget_create_plist(id), Kind::PropList);
    const Handle type(H5Dget_type(id), Kind::Datatype);
    hsize_t dims[H5S_MAX_RANK] = {};
    const int rank = dcpl.valid() && type.valid() && H5Pget_layout(dcpl.id()) == H5D_CHUNKED
                         ? H5Pget_chunk(dcpl.id(), H5S_MAX_RANK, dims)
                         : -1;
    std::uint64_t bytes = 0;
    if (rank > 0 && rank <= H5S_MAX_RANK) {
        bytes = std::max<std::size_t>(H5Tget_size(type.id()), 1);
        for (int i = 0; i < rank; ++i) bytes = memory::bytes_of(bytes, dims[i]);
    }
    H5Eclear2(H5E_DEFAULT);
    return bytes;
}

// Reads the whole dataset `ds` into `buf` (row-major, memory type `mem`), box by box; IoFailure "cannot
// read <what>" with the library's reason when it fails (taken while the read's handles are open: closing
// a handle clears the library's error stack). The caller holds the lock.
void read_boxes(hid_t ds, hid_t mem, void* buf, const std::string& what) {
    const std::string failed = "cannot read " + what;
    const hid_t file_space = H5Dget_space(ds);
    if (file_space < 0) fail_reading(ds, failed);
    const Handle fspace(file_space, Kind::Dataspace);
    const int rank = H5Sget_simple_extent_ndims(fspace.id());
    if (rank < 0) fail_reading(ds, failed);
    std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
    if (rank > 0 && H5Sget_simple_extent_dims(fspace.id(), dims.data(), nullptr) < 0) fail_reading(ds, failed);
    const auto boxes = plan_boxes(ds, std::move(dims), H5Tget_size(mem), kReadBoxBytes, kReadBoxChunks);
    if (!boxes) fail_reading(ds, failed);
    if (boxes->box.empty()) {  // one box holds it all
        if (H5Dread(ds, mem, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf) < 0) fail_reading(ds, failed);
        return;
    }
    const hid_t memory_space = H5Screate_simple(rank, boxes->dims.data(), nullptr);
    if (memory_space < 0) fail_reading(ds, failed);
    const Handle mspace(memory_space, Kind::Dataspace);
    const bool read = for_each_box(*boxes, [&](const std::vector<hsize_t>& start, const std::vector<hsize_t>& count) {
        return H5Sselect_hyperslab(fspace.id(), H5S_SELECT_SET, start.data(), nullptr, count.data(), nullptr) >= 0 &&
               H5Sselect_hyperslab(mspace.id(), H5S_SELECT_SET, start.data(), nullptr, count.data(), nullptr) >= 0 &&
               H5Dread(ds, mem, mspace.id(), fspace.id(), H5P_DEFAULT, buf) >= 0;
    });
    if (!read) fail_reading(ds, failed);
}

// Reads all values of an attribute (`is_attr`, in one call) or a dataset (in boxes) into `buf`, memory
// type `mem`: IoFailure "cannot read <what>" with the library's reason when it fails.
void read_whole(hid_t obj, bool is_attr, hid_t mem, void* buf, const std::string& what) {
    if (!is_attr) return read_boxes(obj, mem, buf, what);
    if (H5Aread(obj, mem, buf) < 0) fail_reading(obj, "cannot read " + what);
}

// Whether a read of the whole dataset `ds` writes every value of its buffer. Where storage is missing
// (space never allocated, a chunk never written) the library writes the fill value, except when the
// dataset's fill time is "never" or its fill value is undefined: then it leaves the buffer as it was.
// The caller holds the lock.
bool read_writes_every_value(hid_t ds) {
    const hid_t plist = H5Dget_create_plist(ds);
    H5D_fill_time_t when = H5D_FILL_TIME_NEVER;
    H5D_fill_value_t status = H5D_FILL_VALUE_UNDEFINED;
    if (plist >= 0) {
        const Handle dcpl(plist, Kind::PropList);
        if (H5Pget_fill_time(dcpl.id(), &when) < 0 || H5Pfill_value_defined(dcpl.id(), &status) < 0)
            when = H5D_FILL_TIME_NEVER;
    }
    H5Eclear2(H5E_DEFAULT);
    return when != H5D_FILL_TIME_NEVER && status != H5D_FILL_VALUE_UNDEFINED;
}

// Reads all values of an attribute (is_attr) or dataset as T. Integers go through a 64-bit buffer of the
// stored signedness, then are range-checked, so no value is ever clipped. Float64 values are read
// straight into the result, which is not zeroed first unless the read may leave some of it unwritten.
template <class T>
Values<T> read_numbers(hid_t obj, bool is_attr, hid_t type, std::uint64_t count, const std::string& what) {
    const auto read = [&](hid_t mem, void* buf) { read_whole(obj, is_attr, mem, buf, what); };
    Values<T> out;
    if constexpr (std::is_same_v<T, double>) {
        check_numeric_type(type, true, what, "float64");
        out.resize(count);
        if (count == 0) return out;
        if (!is_attr && !read_writes_every_value(obj)) std::fill(out.begin(), out.end(), 0.0);
        read(H5T_NATIVE_DOUBLE, out.data());
    } else {
        check_numeric_type(type, false, what, std::is_same_v<T, std::int32_t> ? "int32" : "uint64");
        out.reserve(count);
        const char* range = std::is_same_v<T, std::int32_t> ? "int32" : "uint64";
        if (H5Tget_sign(type) == H5T_SGN_2) {
            std::vector<std::int64_t> wide(count);
            if (count) read(H5T_NATIVE_INT64, wide.data());
            for (const auto v : wide) {
                if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                    (std::is_same_v<T, std::int32_t> && v > std::numeric_limits<std::int32_t>::max()))
                    throw IoFailure(what + " holds " + std::to_string(v) + ", outside the " + range + " range");
                out.push_back(static_cast<T>(v));
            }
        } else {
            std::vector<std::uint64_t> wide(count);
            if (count) read(H5T_NATIVE_UINT64, wide.data());
            for (const auto v : wide) {
                if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                    throw IoFailure(what + " holds " + std::to_string(v) + ", outside the " + range + " range");
                out.push_back(static_cast<T>(v));
            }
        }
    }
    return out;
}

// ---- variable-length texts read from the file's bytes ----------------------------------------------


// The variable-length texts of an attribute or dataset read as their stored references and looked up in
// the file's bytes by this layer, not by the library, whose global heap reader can loop for ever on a
// damaged collection; nullopt when the file is not read through the POSIX driver. The caller holds the
// lock.
std::optional<std::vector<std::string>> stored_texts(hid_t obj, bool is_attr, std::uint64_t count,
                                                     const std::string& what) {
    const auto f = raw_file(obj);
    if (!f) return std::nullopt;
    const std::size_t ref_size = 8 + f->sizeof_addr;
    Handle raw = make(H5Tcreate(H5T_OPAQUE, ref_size), Kind::Datatype, "cannot read " + what);
    if (H5Tset_tag(raw.id(), kStoredTextTag) < 0) fail("cannot read " + what);
    std::vector<unsigned char> refs(count * ref_size);  // count is bounded by the caller's memory check
    read_whole(obj, is_attr, raw.id(), refs.data(), what);
    std::vector<std::string> out;
    out.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) out.push_back(stored_text(*f, refs.data() + i * ref_size, what));
    return out;
}

// Reads all texts of a string attribute or dataset, each up to its first NUL byte; a text with a NUL
// inside it (a byte other than NUL after one) is refused (`text_before_nul`).
std::vector<std::string> read_texts(hid_t obj, bool is_attr, hid_t type, hid_t space, std::uint64_t count,
                                    const std::string& what) {
    if (H5Tget_class(type) != H5T_STRING) throw IoFailure(what + " is not a string");
    const auto read = [&](hid_t mem, void* buf) { read_whole(obj, is_attr, mem, buf, what); };
    std::vector<std::string> out;
    out.reserve(count);
    const htri_t variable = H5Tis_variable_str(type);
    if (variable < 0) fail("cannot read the type of " + what);
    if (variable) {
        if (count == 0) return out;
        if (auto texts = stored_texts(obj, is_attr, count, what)) return std::move(*texts);
        Handle mem = vl_string_type(H5Tget_cset(type));
        std::vector<char*> ptrs(count, nullptr);
        read(mem.id(), ptrs.data());
        for (const char* p : ptrs) out.emplace_back(p ? p : "");
        H5Treclaim(mem.id(), space, H5P_DEFAULT, ptrs.data());
    } else {
        const std::size_t size = H5Tget_size(type);
        if (size == 0) fail("cannot read the type of " + what);
        const std::uint64_t n[1] = {count};
        element_count(n, size, what);
        Handle mem = make(H5Tcopy(type), Kind::Datatype, "cannot read " + what);
        std::vector<char> buf(count * size);
        if (count == 0) return out;
        read(mem.id(), buf.data());
        for (std::uint64_t i = 0; i < count; ++i) out.push_back(text_before_nul(buf.data() + i * size, size, what));
    }
    return out;
}

std::string attribute_what(const Object& obj, std::string_view name) {
    return "attribute " + quoted(std::string(name)) + " of " + quoted(obj.path());
}

// Opens an existing attribute; `what` is its description for messages.
Handle open_attribute(const Object& obj, const std::string& name, const std::string& what) {
    const htri_t has = H5Aexists(obj.id(), name.c_str());
    if (has < 0) fail("cannot look up " + what);
    if (has == 0) throw IoFailure(what + " not found");
    return make(H5Aopen(obj.id(), name.c_str(), H5P_DEFAULT), Kind::Attribute, "cannot open " + what);
}

// An attribute opened for reading, with its dataspace, stored type and extents (the lock held by the
// caller). The name is checked for NUL first.
struct StoredAttribute {
    StoredAttribute(const Object& obj, std::string_view name)
        : what(attribute_what(obj, name)),
          attr(open_attribute(obj, c_name(name), what)),
          space(make(H5Aget_space(attr.id()), Kind::Dataspace, "cannot read " + what)),
          type(make(H5Aget_type(attr.id()), Kind::Datatype, "cannot read " + what)),
          extents(space_extents(space.id(), what)) {}
    std::string what;
    Handle attr, space, type;
    std::vector<std::uint64_t> extents;
};

// Creates the attribute `name` (replacing one of that name) of the given file type and extents and writes
// `buf` (memory type `mem`).
void put_attribute(const Object& obj, std::string_view name, hid_t ftype, hid_t mem, std::span<const std::uint64_t> dims,
                   bool scalar, const void* buf) {
    const std::string cname = c_name(name);
    const std::string what = attribute_what(obj, name);
    Guard g;
    const htri_t has = H5Aexists(obj.id(), cname.c_str());
    if (has < 0) fail("cannot look up " + what);
    if (has > 0 && H5Adelete(obj.id(), cname.c_str()) < 0) fail("cannot replace " + what);
    std::vector<hsize_t> d(dims.begin(), dims.end());
    Handle space = make(scalar ? H5Screate(H5S_SCALAR) : H5Screate_simple(static_cast<int>(d.size()), d.data(), nullptr),
                        Kind::Dataspace, "cannot create " + what);
    Handle attr = make(H5Acreate2(obj.id(), cname.c_str(), ftype, space.id(), H5P_DEFAULT, H5P_DEFAULT),
                       Kind::Attribute, "cannot create " + what);
    if (H5Awrite(attr.id(), mem, buf) < 0) fail("cannot write " + what);
    attr.close();
}

template <class T>
std::vector<T> get_attribute(const Object& obj, std::string_view name, bool scalar_only) {
    Guard g;
    const StoredAttribute a(obj, name);
    if (scalar_only ? !a.extents.empty() : a.extents.size() > 1)
        throw IoFailure(a.what + (scalar_only ? " is not scalar" : " is not one-dimensional"));
    const std::uint64_t count = element_count(a.extents, sizeof(T), a.what);
    auto values = read_numbers<T>(a.attr.id(), true, a.type.id(), count, a.what);
    if constexpr (std::is_same_v<decltype(values), std::vector<T>>) return values;
    else return std::vector<T>(values.begin(), values.end());
}

[[noreturn]] void nul_in_text() { throw IoFailure("string error: variable length string with internal null"); }

// The dataset's stored element type; refuses a buffer of another type.
void check_write_type(const Dataset& ds, Element want) {
    Handle type = make(H5Dget_type(ds.id()), Kind::Datatype, "cannot read the type of " + dataset_what(ds));
    const auto have = stored_element(type.id());
    if (!have) throw IoFailure(dataset_what(ds) + " has an element type this layer does not write");
    if (*have != want)
        throw IoFailure(dataset_what(ds) + " holds " + element_name(*have) + ", not " + element_name(want));
}

std::vector<std::uint64_t> dataset_extents(const Dataset& ds) {
    Handle space = make(H5Dget_space(ds.id()), Kind::Dataspace, "cannot read the extent of " + dataset_what(ds));
    return space_extents(space.id(), dataset_what(ds));
}

// Writes `data` (row-major over the whole extents `ext`, memory type `mem`) box by box; the lock is taken
// for each box alone. A chunked dataset's cached chunks are flushed after every box, so that a large
// chunk cache cannot defer the filters' work to the closing of the dataset, past the last interrupt check.
void write_boxes(const Dataset& ds, hid_t mem, const void* data, const std::vector<std::uint64_t>& ext,
                 std::uint64_t element_size) {
    const std::string what = "cannot write " + dataset_what(ds);
    std::optional<Boxes> boxes;
    {
        Guard g;
        boxes = plan_boxes(ds.id(), std::vector<hsize_t>(ext.begin(), ext.end()), element_size, kWriteBoxBytes,
                           std::numeric_limits<std::uint64_t>::max());
        if (!boxes) fail(what);
        if (boxes->box.empty()) {
            if (H5Dwrite(ds.id(), mem, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) < 0) fail(what);
            return;
        }
    }
    const int rank = static_cast<int>(boxes->dims.size());
    for_each_box(*boxes, [&](const std::vector<hsize_t>& start, const std::vector<hsize_t>& count) {
        Guard g;
        Handle file_space = make(H5Screate_simple(rank, boxes->dims.data(), nullptr), Kind::Dataspace, what);
        Handle mem_space = make(H5Screate_simple(rank, boxes->dims.data(), nullptr), Kind::Dataspace, what);
        for (const Handle* sp : {&file_space, &mem_space})
            if (H5Sselect_hyperslab(sp->id(), H5S_SELECT_SET, start.data(), nullptr, count.data(), nullptr) < 0)
                fail(what);
        if (H5Dwrite(ds.id(), mem, mem_space.id(), file_space.id(), H5P_DEFAULT, data) < 0) fail(what);
        if (boxes->chunked && H5Dflush(ds.id()) < 0) fail(what);
        return true;
    });
}

// A write must fill the dataset exactly: `count` values for extents `ext`. The caller holds the lock.
void check_write_length(const Dataset& ds, const std::vector<std::uint64_t>& ext, std::size_t count) {
    const auto n = product(ext);
    if (!n || *n != count)
        throw IoFailure("length mismatch writing " + dataset_what(ds) + ": the dataset holds " +
                        (n ? std::to_string(*n) : shape_text(ext)) + " elements, the data " + std::to_string(count));
}

template <class T>
void write_numbers(const Dataset& ds, std::span<const T> values, std::optional<std::span<const std::uint64_t>> shape) {
    std::vector<std::uint64_t> ext;
    hid_t mem = H5I_INVALID_HID;
    {
        Guard g;
        check_write_type(ds, element_of<T>());
        ext = dataset_extents(ds);
        if (shape) {
            if (!std::equal(ext.begin(), ext.end(), shape->begin(), shape->end()))
                throw IoFailure("shape mismatch writing " + dataset_what(ds) + ": the dataset is " + shape_text(ext) +
                                ", the data " + shape_text(*shape));
        }
        check_write_length(ds, ext, values.size());
        if (values.empty()) return;
        mem = memory_type<T>();
    }
    write_boxes(ds, mem, values.data(), ext, sizeof(T));
}


template <class T>
Data<T> read_dataset(const Dataset& ds) {
    Guard g;
    const std::string what = dataset_what(ds);
    Handle type = make(H5Dget_type(ds.id()), Kind::Datatype, "cannot read the type of " + what);
    Data<T> out;
    out.extents = dataset_extents(ds);
    if constexpr (std::is_same_v<T, std::string>) {
        Handle space = make(H5Dget_space(ds.id()), Kind::Dataspace, "cannot read " + what);
        const std::uint64_t count = element_count(out.extents, sizeof(char*), what);
        check_before_read(ds, type.id(), out.extents, count);
        out.values = read_texts(ds.id(), false, type.id(), space.id(), count, what);
    } else {
        const std::uint64_t count = element_count(out.extents, 8, what);
        check_before_read(ds, type.id(), out.extents, count);
        out.values = read_numbers<T>(ds.id(), false, type.id(), count, what);
    }
    return out;
}

template <class T>
T read_scalar(const Location& loc, std::string_view path) {
    Guard g;
    const Dataset ds = open_dataset(loc, path);
    if (!dataset_extents(ds).empty()) throw IoFailure(dataset_what(ds) + " is not scalar");
    return read_dataset<T>(ds).values.front();
}

template <class T>
void write_scalar_value(const Location& loc, std::string_view name, T value) {
    Guard g;
    const Dataset ds = DatasetBuilder(element_of<T>(), {}).create(loc, name);
    write(ds, std::span<const T>(&value, 1));
}

// Opens the object at `path` and checks its type.
Handle open_object(const Location& loc, std::string_view path, H5I_type_t want, const char* noun, std::string& full) {
    const std::string cpath = c_name(path);
    full = join(loc.path(), path);
    if (!exists(loc, path)) throw IoFailure(std::string(noun) + " " + quoted(full) + " not found");
    const hid_t id = H5Oopen(loc.id(), cpath.c_str(), H5P_DEFAULT);
    if (id < 0) fail_reading(loc.id(), std::string("cannot open ") + noun + " " + quoted(full));
    const H5I_type_t type = H5Iget_type(id);
    const Kind kind = type == H5I_GROUP ? Kind::Group : type == H5I_DATASET ? Kind::Dataset : Kind::Datatype;
    Handle h(id, kind);
    if (type != want) throw IoFailure(quoted(full) + " is not a " + noun);
    return h;
}

}  // namespace

std::string shape_text(std::span<const std::uint64_t> shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
    }
    return s + "]";
}

[[noreturn]] void fail(const std::string& what) {
    const std::string reason = short_reason(error_description());
    H5Eclear2(H5E_DEFAULT);
    if (reason.empty()) throw IoFailure(what);
    throw IoFailure(what + ": " + reason, IoFailure(reason));
}

namespace {

// The name of the file opened for reading that the object `obj` lives in, as it was opened; "" for a
// file open for writing (a writer's temporary file, which messages name by its target) or when the
// library gives none. The caller holds the lock.
std::string read_file_name(hid_t obj) {
    const Handle file(H5Iget_file_id(obj), Kind::File);
    unsigned intent = 0;
    const bool reading = file.valid() && H5Fget_intent(file.id(), &intent) >= 0 && (intent & H5F_ACC_RDWR) == 0;
    std::string name = reading ? file_name(file.id()) : std::string();
    H5Eclear2(H5E_DEFAULT);
    return name;
}

}  // namespace

[[noreturn]] void fail_reading(hid_t obj, const std::string& what) {
    const std::string reason = short_reason(error_description());
    H5Eclear2(H5E_DEFAULT);
    if (reason.empty()) throw IoFailure(what);
    const std::string file = read_file_name(obj);
    if (file.empty() || reason.find("`" + file + "`") != std::string::npos)
        throw IoFailure(what + ": " + reason, IoFailure(reason));
    throw IoFailure(what + ": " + reason, file_failure("read", file, IoFailure(reason)));
}

// ---- lock, handles, errors ------------------------------------------------------------------------

// A thread that finds the lock taken waits for it with the interpreter lock released: the holder may be
// running a signal handler at an interrupt check (between the boxes of a read or the hyperslabs of a
// write), and that handler may have let this thread in; waiting with the interpreter lock, this thread
// would keep the holder from ever going on.
Guard::Guard() : hold_(process_mutex(), std::try_to_lock) {
    if (!hold_.owns_lock())
        interrupt::blocking_wait([](void* hold) { static_cast<std::unique_lock<std::recursive_mutex>*>(hold)->lock(); },
                                 &hold_);
    initialise_library();
}

Guard::~Guard() = default;

Guard lock() { return Guard(); }

void poll_interrupt() { interrupt::poll(); }

std::string error_description() {
    std::string desc;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, take_innermost, &desc);
    return desc;
}

namespace {
herr_t close_id(hid_t id, Kind kind) {
    switch (kind) {
        case Kind::File: return H5Fclose(id);
        case Kind::Group: return H5Gclose(id);
        case Kind::Dataset: return H5Dclose(id);
        case Kind::Dataspace: return H5Sclose(id);
        case Kind::Datatype: return H5Tclose(id);
        case Kind::Attribute: return H5Aclose(id);
        case Kind::PropList: return H5Pclose(id);
    }
    return -1;
}
}  // namespace

Handle::~Handle() {
    if (id_ < 0) return;
    Guard g;
    (void)close_id(id_, kind_);
    H5Eclear2(H5E_DEFAULT);
}

Handle::Handle(Handle&& other) noexcept : id_(std::exchange(other.id_, H5I_INVALID_HID)), kind_(other.kind_) {}

Handle& Handle::operator=(Handle&& other) noexcept {
    if (this != &other) {
        Handle old(std::move(*this));
        id_ = std::exchange(other.id_, H5I_INVALID_HID);
        kind_ = other.kind_;
    }
    return *this;
}

void Handle::close() {
    if (id_ < 0) return;
    Guard g;
    const hid_t id = std::exchange(id_, H5I_INVALID_HID);
    if (close_id(id, kind_) < 0) fail("cannot close an HDF5 object");
}

// ---- files ----------------------------------------------------------------------------------------

namespace {

// The descriptor the library reads the open file `id` through; -1 when it is not read through a POSIX
// descriptor. The caller holds the lock.
int library_descriptor(hid_t id) {
    const Handle fapl(H5Fget_access_plist(id), Kind::PropList);
    void* handle = nullptr;
    const bool known = fapl.valid() && descriptor_driver(fapl.id()) &&
                       H5Fget_vfd_handle(id, H5P_DEFAULT, &handle) >= 0 && handle != nullptr;
    H5Eclear2(H5E_DEFAULT);
    return known ? *static_cast<int*>(handle) : -1;
}

// The status of that descriptor; false when there is none. The caller holds the lock.
bool descriptor_stat(hid_t id, struct stat& st) {
    const int fd = library_descriptor(id);
    return fd >= 0 && ::fstat(fd, &st) == 0;
}

// A file that is open in this process may not be truncated or opened for writing by name: the library
// refuses that for files it opened through the same driver, but files open for reading go through the
// reader driver, so the layer looks for them itself. The caller holds the lock.
void refuse_if_open(const std::string& path, const std::string& what) {
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0) return;
    const ssize_t n = H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_FILE);
    if (n <= 0) return;
    std::vector<hid_t> ids(static_cast<std::size_t>(n));
    const ssize_t got = H5Fget_obj_ids(H5F_OBJ_ALL, H5F_OBJ_FILE, static_cast<std::size_t>(n), ids.data());
    for (ssize_t k = 0; k < got; ++k) {
        struct stat st {};
        if (descriptor_stat(ids[static_cast<std::size_t>(k)], st) && st.st_dev == target.st_dev &&
            st.st_ino == target.st_ino)
            throw IoFailure(what + ": it is open in this process");
    }
}

File create_file_named(const std::string& path, const std::string& shown) {
    check_path(path);
    const std::string what = "cannot create file " + quoted(shown);
    Guard g;
    refuse_if_open(path, what);
    const hid_t id = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    if (id < 0) fail(what);
    return File(id, shown);
}

// Opens for reading the regular file open as `fd` (status `st`), named `path`: its groups checked from
// its bytes, then read by the library through the reader driver, which takes a duplicate of `fd`.
File open_checked_steps(int fd, const struct stat& st, const std::string& path, const std::string& what) {
    // The shared lock the reader driver takes, taken first: the bytes of a file that a program holds open
    // for writing are not read at all (a file h5py is writing is not yet whole, and the walk would call it
    // damaged). The driver's lock on its duplicate of `fd` is then this one.
    if (reads_take_lock() && ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno != ENOSYS) {
        const std::string reason = errno == EWOULDBLOCK ? kLockedByWriter : std::strerror(errno);
        throw IoFailure(what + ": " + reason, IoFailure(reason));
    }
    check_group_heaps(fd, static_cast<std::uint64_t>(st.st_size), path);
    Guard g;
    const Handle fapl = reader_access(fd, static_cast<std::uint64_t>(st.st_size), what);
    const hid_t id = H5Fopen(path.c_str(), H5F_ACC_RDONLY, fapl.id());
    if (id < 0) {
        const std::string reason = short_reason(error_description());
        H5Eclear2(H5E_DEFAULT);
        if (reason.empty()) throw IoFailure(what);
        throw IoFailure(what + ": " + reason, IoFailure(reason));
    }
    File file(id, path, version_of(st));
    // The file the library reads must be the one checked.
    struct stat now {};
    const bool same = descriptor_stat(file.id(), now) && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
    if (!same) throw IoFailure(what + ": the file the library opened is not the file checked");
    return file;
}

// The same, for a whole read: a failure of the walk or of the library's open in a file that has changed
// since `st` was taken is that change (the walk may have read half of one version), caused by it.
File open_checked(int fd, const struct stat& st, const std::string& path, const std::string& what) {
    try {
        return open_checked_steps(fd, st, path, what);
    } catch (const IoFailure& e) {
        throw read_failure(fd, version_of(st), path, e);
    }
}
}  // namespace

File create_file(const std::string& path) { return create_file_named(path, path); }

File open_file(const std::string& path, Mode mode) {
    check_path(path);
    const std::string what = "cannot open file " + quoted(path);
    if (mode == Mode::ReadWrite) {
        Guard g;
        refuse_if_open(path, what);
        const hid_t id = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
        if (id < 0) fail(what);
        return File(id, path);
    }
    // The path is opened here, without blocking, and only a regular file is read; the library then reads
    // that very descriptor through the layer's reader driver and never opens a name, so nothing can be
    // swapped in between the check and the library's reads, and a file renamed over meanwhile is read as
    // it was, whole.
    const RegularFile rf(path);
    if (rf.error() != 0) {
        const std::string reason = std::strerror(rf.error());
        throw IoFailure(what + ": " + reason, IoFailure(reason));
    }
    if (rf.other_kind() != nullptr) throw IoFailure(what + ": it is a " + rf.other_kind() + ", not a regular file");
    return open_checked(rf.fd(), rf.status(), path, what);
}

File open_descriptor(int fd, const std::string& path) {
    check_path(path);
    const std::string what = "cannot open file " + quoted(path);
    struct stat st {};
    const int err = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (err != 0) {
        const std::string reason = std::strerror(err);
        throw IoFailure(what + ": " + reason, IoFailure(reason));
    }
    if (!S_ISREG(st.st_mode))
        throw IoFailure(what + ": it is a " + file_kind(st.st_mode) + ", not a regular file");
    return open_checked(fd, settled_status(fd, st), path, what);
}

bool descriptor_status(const File& file, struct stat& st) {
    Guard g;
    return descriptor_stat(file.id(), st);
}

Descriptor duplicate_descriptor(const File& file) {
    Guard g;
    const int fd = library_descriptor(file.id());
    return Descriptor(fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1);
}

namespace {

// The descriptor the reader driver reads the file opened for reading `file` through; -1 for a file
// opened otherwise. Only files opened through the reader driver hold a version: its handle is the
// descriptor, found without the copy of the access property list that `library_descriptor` makes to
// learn the driver (16 of the 210 microseconds of a whole read of a small array file).
int reader_descriptor(const File& file) {
    if (!file.opened() || !file.valid()) return -1;
    Guard g;
    void* handle = nullptr;
    const bool known = H5Fget_vfd_handle(file.id(), H5P_DEFAULT, &handle) >= 0 && handle != nullptr;
    H5Eclear2(H5E_DEFAULT);
    return known ? *static_cast<int*>(handle) : -1;
}

}  // namespace

void check_unchanged(const File& file) {
    const int fd = reader_descriptor(file);
    if (fd >= 0) io::check_unchanged(fd, *file.opened(), file.filename());
}

namespace {

// From a handler of a request beyond the machine's memory (its text `reason`) in a whole read of `file`
// (reader descriptor `fd`): the file's change since its open when it changed, as the sizes asked for may
// have been read half from one version; else the request itself, rethrown.
[[noreturn]] void change_or_rethrow(int fd, const File& file, const std::string& reason) {
    const IoFailure cause(reason);
    if (fd >= 0)
        if (auto change = change_since(fd, *file.opened(), file.filename(), &cause)) throw *change;
    throw;
}

}  // namespace

void fail_whole_read(const File& file) {
    const int fd = reader_descriptor(file);
    try {
        throw;
    } catch (const IoFailure& e) {
        if (fd < 0) throw naming_file(e, file.filename());
        throw read_failure(fd, *file.opened(), file.filename(), e);
    } catch (const memory::TooLarge& e) {
        change_or_rethrow(fd, file, e.what());
    } catch (const std::bad_alloc&) {
        change_or_rethrow(fd, file, "out of memory");
    }
}

void flush(const File& file) {
    Guard g;
    if (H5Fflush(file.id(), H5F_SCOPE_LOCAL) < 0) fail("cannot flush file " + quoted(file.filename()));
}

Replacement::Replacement(const std::string& target) try : temp_(target) {
    out_ = create_for_writing(temp_.temp_path(), temp_.target());
} catch (const NotRegularTarget&) {
    throw;  // names the path itself
} catch (const IoFailure& e) {
    if (e.message().rfind("cannot create file ", 0) == 0) throw;
    throw file_failure("create", target, e);
}

void Replacement::commit() {
    out_.close();
    temp_.commit();  // with interrupt checks, so no Guard may be held here
}

// ---- groups and paths -----------------------------------------------------------------------------

namespace {

// The link `name` (relative to `loc`), known to exist, must lead to an object of this file: a hard link,
// or a soft link to an object. An external link is refused without opening the file it names, and so is
// a link of a user-defined kind or a soft link that leads nowhere: data that is present but cannot be
// read is an error, never an absence. The caller holds the lock.
void check_link(const Location& loc, const std::string& name) {
    const std::string full = quoted(join(loc.path(), name));
    H5L_info2_t info{};
    if (H5Lget_info2(loc.id(), name.c_str(), &info, H5P_DEFAULT) < 0) fail_reading(loc.id(), "cannot look up " + full);
    if (info.type == H5L_TYPE_HARD) return;
    if (info.type == H5L_TYPE_EXTERNAL)
        throw IoFailure(full + " is an external link: its values lie in another file, which is not read");
    if (info.type != H5L_TYPE_SOFT) throw IoFailure(full + " is a link of a kind this reader does not follow");
    const htri_t has = H5Oexists_by_name(loc.id(), name.c_str(), H5P_DEFAULT);
    H5Eclear2(H5E_DEFAULT);
    if (has <= 0) throw IoFailure(full + " is a soft link that leads to no object of this file");
}

}  // namespace

bool exists(const Location& loc, std::string_view path) {
    const std::string cpath = c_name(path);
    Guard g;
    std::string prefix = (!cpath.empty() && cpath.front() == '/') ? "/" : "";
    bool any = false;
    std::size_t pos = 0;
    while (pos <= cpath.size()) {
        const std::size_t end = std::min(cpath.find('/', pos), cpath.size());
        const std::string part = cpath.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".") continue;
        if (any && prefix.back() != '/') prefix += '/';
        prefix += part;
        any = true;
        const htri_t has = H5Lexists(loc.id(), prefix.c_str(), H5P_DEFAULT);
        if (has == 0) return false;
        if (has < 0) {
            // A lookup through an object that is no group finds nothing; a failure inside a group (a
            // damaged link table) is not an absence.
            const std::size_t cut = prefix.find_last_of('/');
            const std::string parent = cut == std::string::npos ? "." : cut == 0 ? "/" : prefix.substr(0, cut);
            H5Eclear2(H5E_DEFAULT);
            const hid_t id = H5Oopen(loc.id(), parent.c_str(), H5P_DEFAULT);
            const bool group = id >= 0 && H5Iget_type(id) == H5I_GROUP;
            if (id >= 0) H5Oclose(id);
            H5Eclear2(H5E_DEFAULT);
            if (!group) return false;
            (void)H5Lexists(loc.id(), prefix.c_str(), H5P_DEFAULT);
            fail_reading(loc.id(), "cannot look up " + quoted(join(loc.path(), prefix)));
        }
        check_link(loc, prefix);
    }
    return true;
}

Group create_group(const Location& loc, std::string_view path) {
    const std::string cpath = c_name(path);
    const std::string full = join(loc.path(), path);
    Guard g;
    Handle lcpl = make(H5Pcreate(H5P_LINK_CREATE), Kind::PropList, "cannot create group " + quoted(full));
    if (H5Pset_create_intermediate_group(lcpl.id(), 1) < 0) fail("cannot create group " + quoted(full));
    const hid_t id = H5Gcreate2(loc.id(), cpath.c_str(), lcpl.id(), H5P_DEFAULT, H5P_DEFAULT);
    if (id < 0) fail("cannot create group " + quoted(full));
    return Group(id, Kind::Group, full);
}

Group open_group(const Location& loc, std::string_view path) {
    Guard g;
    std::string full;
    Handle h = open_object(loc, path, H5I_GROUP, "group", full);
    return Group(h.release(), Kind::Group, full);
}

// ---- attributes -----------------------------------------------------------------------------------

bool has_attribute(const Object& obj, std::string_view name) {
    const std::string cname = c_name(name);
    Guard g;
    const htri_t has = H5Aexists(obj.id(), cname.c_str());
    if (has < 0) fail_reading(obj.id(), "cannot look up " + attribute_what(obj, name));
    return has > 0;
}

void write_string_attribute(const Object& obj, std::string_view name, std::string_view text) {
    if (text.find('\0') != std::string_view::npos) nul_in_text();
    const std::string value(text);
    const char* p = value.c_str();
    Guard g;
    Handle type = vl_string_type(H5T_CSET_UTF8);
    put_attribute(obj, name, type.id(), type.id(), {}, true, &p);
}

std::string read_string_attribute(const Object& obj, std::string_view name) {
    Guard g;
    const StoredAttribute a(obj, name);
    if (!a.extents.empty()) throw IoFailure(a.what + " is not scalar");
    return read_texts(a.attr.id(), true, a.type.id(), a.space.id(), 1, a.what).front();
}

void write_attribute(const Object& obj, std::string_view name, std::int32_t value) {
    put_attribute(obj, name, H5T_STD_I32LE, H5T_NATIVE_INT32, {}, true, &value);
}
void write_attribute(const Object& obj, std::string_view name, std::uint64_t value) {
    put_attribute(obj, name, H5T_STD_U64LE, H5T_NATIVE_UINT64, {}, true, &value);
}
void write_attribute(const Object& obj, std::string_view name, double value) {
    put_attribute(obj, name, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {}, true, &value);
}
void write_attribute(const Object& obj, std::string_view name, std::span<const std::int32_t> values) {
    const std::uint64_t n = values.size();
    put_attribute(obj, name, H5T_STD_I32LE, H5T_NATIVE_INT32, {&n, 1}, false, values.data());
}
void write_attribute(const Object& obj, std::string_view name, std::span<const std::uint64_t> values) {
    const std::uint64_t n = values.size();
    put_attribute(obj, name, H5T_STD_U64LE, H5T_NATIVE_UINT64, {&n, 1}, false, values.data());
}
void write_attribute(const Object& obj, std::string_view name, std::span<const double> values) {
    const std::uint64_t n = values.size();
    put_attribute(obj, name, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, {&n, 1}, false, values.data());
}

std::int32_t read_int32_attribute(const Object& obj, std::string_view name) {
    return get_attribute<std::int32_t>(obj, name, true).front();
}
std::uint64_t read_uint64_attribute(const Object& obj, std::string_view name) {
    return get_attribute<std::uint64_t>(obj, name, true).front();
}
double read_float64_attribute(const Object& obj, std::string_view name) {
    return get_attribute<double>(obj, name, true).front();
}
std::vector<std::int32_t> read_int32_list_attribute(const Object& obj, std::string_view name) {
    return get_attribute<std::int32_t>(obj, name, false);
}
std::vector<std::uint64_t> read_uint64_list_attribute(const Object& obj, std::string_view name) {
    return get_attribute<std::uint64_t>(obj, name, false);
}
std::vector<double> read_float64_list_attribute(const Object& obj, std::string_view name) {
    return get_attribute<double>(obj, name, false);
}

// ---- datasets -------------------------------------------------------------------------------------

DatasetBuilder::DatasetBuilder(Element element, std::vector<std::uint64_t> extents)
    : element_(element), extents_(std::move(extents)) {}

DatasetBuilder& DatasetBuilder::chunk(std::vector<std::uint64_t> shape) {
    chunk_ = std::move(shape);
    return *this;
}
DatasetBuilder& DatasetBuilder::shuffle() {
    filters_.push_back({Filter::Type::Shuffle, 0});
    return *this;
}
DatasetBuilder& DatasetBuilder::deflate(unsigned level) {
    filters_.push_back({Filter::Type::Deflate, level});
    return *this;
}
DatasetBuilder& DatasetBuilder::fletcher32() {
    filters_.push_back({Filter::Type::Fletcher32, 0});
    return *this;
}

void DatasetBuilder::check(const std::string& path, std::optional<std::uint64_t> count) const {
    const std::string what = "cannot create dataset " + quoted(path);
    const std::size_t rank = extents_.size();
    if (rank > H5S_MAX_RANK) throw IoFailure(what + ": more than " + std::to_string(H5S_MAX_RANK) + " dimensions");
    if (!product(extents_)) throw IoFailure(what + ": its extents " + shape_text(extents_) + " hold too many elements");
    if (!chunk_ && !filters_.empty()) throw IoFailure(what + ": filters need chunked storage");
    if (chunk_) {
        const auto& c = *chunk_;
        const std::string bad = what + ": chunk shape " + shape_text(c) + " ";
        if (rank == 0) throw IoFailure(what + ": a scalar dataset cannot be chunked");
        if (c.size() != rank) throw IoFailure(bad + "does not match the extents " + shape_text(extents_));
        for (std::size_t i = 0; i < rank; ++i) {
            if (c[i] == 0) throw IoFailure(bad + "has a zero extent");
            if (c[i] > extents_[i]) throw IoFailure(bad + "exceeds the extents " + shape_text(extents_));
        }
        const auto n = product(c);
        const std::uint64_t size = element_ == Element::String ? sizeof(char*) + 8 : 8;
        std::uint64_t bytes = 0;
        if (!n || __builtin_mul_overflow(*n, size, &bytes) || bytes >= (std::uint64_t{1} << 32))
            throw IoFailure(bad + "holds 4 GiB or more");
    }
    for (const auto& f : filters_)
        if (f.type == Filter::Type::Deflate && f.level > 9)
            throw IoFailure(what + ": deflate level " + std::to_string(f.level) + " is outside 0 to 9");
    if (count && *count != *product(extents_))
        throw IoFailure("length mismatch writing dataset " + quoted(path) + ": the dataset holds " +
                        std::to_string(*product(extents_)) + " elements, the data " + std::to_string(*count));
}

Dataset DatasetBuilder::create(const Location& loc, std::string_view name) const {
    const std::string cname = c_name(name);
    const std::string full = join(loc.path(), name);
    const std::string what = "cannot create dataset " + quoted(full);
    check(full);
    const std::size_t rank = extents_.size();
    Guard g;
    std::vector<hsize_t> dims(extents_.begin(), extents_.end());
    Handle space = make(rank == 0 ? H5Screate(H5S_SCALAR) : H5Screate_simple(static_cast<int>(rank), dims.data(), dims.data()),
                        Kind::Dataspace, what);
    Handle dcpl = make(H5Pcreate(H5P_DATASET_CREATE), Kind::PropList, what);
    if (chunk_) {
        std::vector<hsize_t> c(chunk_->begin(), chunk_->end());
        if (H5Pset_chunk(dcpl.id(), static_cast<int>(rank), c.data()) < 0) fail(what);
    }
    for (const auto& f : filters_) {
        herr_t rc = 0;
        switch (f.type) {
            case Filter::Type::Shuffle: rc = H5Pset_shuffle(dcpl.id()); break;
            case Filter::Type::Deflate: rc = H5Pset_deflate(dcpl.id(), f.level); break;
            case Filter::Type::Fletcher32: rc = H5Pset_fletcher32(dcpl.id()); break;
        }
        if (rc < 0) fail(what);
    }
    Handle string_type;
    hid_t type = file_type(element_);
    if (element_ == Element::String) {
        string_type = vl_string_type(H5T_CSET_UTF8);
        type = string_type.id();
    }
    const hid_t id = H5Dcreate2(loc.id(), cname.c_str(), type, space.id(), H5P_DEFAULT, dcpl.id(), H5P_DEFAULT);
    if (id < 0) fail(what);
    return Dataset(id, Kind::Dataset, full);
}

void write(const Dataset& ds, std::span<const std::int32_t> values) { write_numbers<std::int32_t>(ds, values, std::nullopt); }
void write(const Dataset& ds, std::span<const std::uint64_t> values) { write_numbers<std::uint64_t>(ds, values, std::nullopt); }
void write(const Dataset& ds, std::span<const double> values) { write_numbers<double>(ds, values, std::nullopt); }
void write(const Dataset& ds, std::span<const std::int32_t> values, std::span<const std::uint64_t> shape) {
    write_numbers<std::int32_t>(ds, values, shape);
}
void write(const Dataset& ds, std::span<const std::uint64_t> values, std::span<const std::uint64_t> shape) {
    write_numbers<std::uint64_t>(ds, values, shape);
}
void write(const Dataset& ds, std::span<const double> values, std::span<const std::uint64_t> shape) {
    write_numbers<double>(ds, values, shape);
}

void write(const Dataset& ds, std::span<const std::string> values) {
    for (const auto& s : values)
        if (s.find('\0') != std::string::npos) nul_in_text();
    Guard g;
    check_write_type(ds, Element::String);
    check_write_length(ds, dataset_extents(ds), values.size());
    if (values.empty()) return;
    std::vector<const char*> ptrs;
    ptrs.reserve(values.size());
    for (const auto& s : values) ptrs.push_back(s.c_str());
    Handle type = vl_string_type(H5T_CSET_UTF8);
    if (H5Dwrite(ds.id(), type.id(), H5S_ALL, H5S_ALL, H5P_DEFAULT, ptrs.data()) < 0) fail("cannot write " + dataset_what(ds));
}

Dataset open_dataset(const Location& loc, std::string_view path, std::optional<ChunkCache> cache) {
    Guard g;
    std::string full;
    Handle h = open_object(loc, path, H5I_DATASET, "dataset", full);
    check_storage_place(h.id(), full);
    // Without a cache given, kDefaultChunkCacheBytes, set here so that no file access setting can make it
    // larger, or room for one chunk up to the size of a read's box when a chunk is larger (a chunk that
    // fits is read whole; one that does not is read a row at a time, a system call for each).
    ChunkCache c = cache.value_or(ChunkCache{521, kDefaultChunkCacheBytes, 0.75});
    if (!cache) c.bytes = std::max<std::size_t>(c.bytes, std::min(chunk_bytes(h.id()), kReadBoxBytes));
    h.close();
    const std::string cpath = c_name(path);
    Handle dapl = make(H5Pcreate(H5P_DATASET_ACCESS), Kind::PropList, "cannot open dataset " + quoted(full));
    if (H5Pset_chunk_cache(dapl.id(), c.slots, c.bytes, c.w0) < 0) fail("cannot open dataset " + quoted(full));
    const hid_t id = H5Dopen2(loc.id(), cpath.c_str(), dapl.id());
    if (id < 0) fail_reading(loc.id(), "cannot open dataset " + quoted(full));
    return Dataset(id, Kind::Dataset, full);
}

std::vector<std::uint64_t> extents(const Dataset& ds) {
    Guard g;
    return dataset_extents(ds);
}

Data<std::int32_t> read_int32(const Dataset& ds) { return read_dataset<std::int32_t>(ds); }
Data<std::uint64_t> read_uint64(const Dataset& ds) { return read_dataset<std::uint64_t>(ds); }
Data<double> read_float64(const Dataset& ds) { return read_dataset<double>(ds); }
Data<std::string> read_strings(const Dataset& ds) { return read_dataset<std::string>(ds); }

std::int32_t read_int32_scalar(const Location& loc, std::string_view path) { return read_scalar<std::int32_t>(loc, path); }
std::uint64_t read_uint64_scalar(const Location& loc, std::string_view path) { return read_scalar<std::uint64_t>(loc, path); }
double read_float64_scalar(const Location& loc, std::string_view path) { return read_scalar<double>(loc, path); }

void write_scalar(const Location& loc, std::string_view name, std::int32_t value) { write_scalar_value(loc, name, value); }
void write_scalar(const Location& loc, std::string_view name, std::uint64_t value) { write_scalar_value(loc, name, value); }
void write_scalar(const Location& loc, std::string_view name, double value) { write_scalar_value(loc, name, value); }

std::optional<std::vector<std::uint64_t>> chunk_shape(const Dataset& ds) {
    Guard g;
    Handle dcpl = make(H5Dget_create_plist(ds.id()), Kind::PropList, "cannot read the layout of " + dataset_what(ds));
    if (H5Pget_layout(dcpl.id()) != H5D_CHUNKED) return std::nullopt;
    hsize_t dims[H5S_MAX_RANK];
    const int rank = H5Pget_chunk(dcpl.id(), H5S_MAX_RANK, dims);
    if (rank < 0) fail("cannot read the layout of " + dataset_what(ds));
    return std::vector<std::uint64_t>(dims, dims + rank);
}

std::vector<Filter> filters(const Dataset& ds) {
    Guard g;
    Handle dcpl = make(H5Dget_create_plist(ds.id()), Kind::PropList, "cannot read the filters of " + dataset_what(ds));
    const int n = H5Pget_nfilters(dcpl.id());
    if (n < 0) fail("cannot read the filters of " + dataset_what(ds));
    std::vector<Filter> out;
    for (int i = 0; i < n; ++i) {
        unsigned flags = 0, config = 0;
        std::size_t nvalues = 1;
        unsigned values[1] = {0};
        const H5Z_filter_t id = H5Pget_filter2(dcpl.id(), static_cast<unsigned>(i), &flags, &nvalues, values, 0, nullptr, &config);
        if (id == H5Z_FILTER_SHUFFLE) out.push_back({Filter::Type::Shuffle, 0});
        else if (id == H5Z_FILTER_DEFLATE) out.push_back({Filter::Type::Deflate, nvalues > 0 ? values[0] : 0});
        else if (id == H5Z_FILTER_FLETCHER32) out.push_back({Filter::Type::Fletcher32, 0});
        else throw IoFailure(dataset_what(ds) + " uses filter " + std::to_string(id) + ", which this layer does not know");
    }
    return out;
}

}  // namespace tavrel::io::h5
