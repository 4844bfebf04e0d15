/*
 * Stores and loads a record of four float64 density-fitting arrays with its metadata in an HDF5
 * file, as the groups /df_tensors and /metadata. The writer holds the path's in-process lock, runs
 * every check that can refuse the record (storage against shape, shapes against metadata counts,
 * symmetry, finiteness, schema version, memory order, texts), and only then builds a replacement
 * file, writes the tensors and metadata, flushes and commits it. The reader holds the same lock,
 * reads the metadata first, checks each dataset's shape against counts derived from it, requires
 * memory for all four arrays, reads them in one whole read, checks the file unchanged and
 * validates again. Locks are shared by paths whose components match after empty and non-leading
 * "." components are dropped.
 */
#include "io/df_tensors.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <span>

#include "common/error.hpp"
#include "common/interrupt.hpp"
#include "common/memory.hpp"
#include "common/numfmt.hpp"
#include "io/error.hpp"
#include "io/h5.hpp"
#include "io/record.hpp"

namespace tavrel::io {

namespace {

// ---- counts -----------------------------------------------------------------------------------------

std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    // The builtin returns true when the product wraps; the wrapped value left in `out` is then
    // discarded.
    if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
    return out;
}

// n (n + 1) / 2 without an intermediate that wraps; nullopt when the result does not fit.
std::optional<std::uint64_t> packed_pairs(std::uint64_t n) {
    // n + 1 would wrap to 0 here.
    if (n == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    // One of n and n + 1 is even, so halving it first is exact: n = 4 gives 2 x 5 = 10, n = 5
    // gives 5 x 3 = 15.
    return n % 2 == 0 ? mul(n / 2, n + 1) : mul(n, (n + 1) / 2);
}

const std::string kU64Max = std::to_string(std::numeric_limits<std::uint64_t>::max());

// The expected extent as text: the number, or the product's formula when it does not fit in 64 bits.
std::string extent_text(const std::optional<std::uint64_t>& n, const std::string& formula) {
    // For example a nullopt with formula "nocc*nvir" gives "nocc*nvir beyond
    // 18446744073709551615".
    return n ? std::to_string(*n) : formula + " beyond " + kU64Max;
}

// ---- schema check -----------------------------------------------------------------------------------

// A record array that does not hold the values its shape and strides address is a programming error.
void check_storage(const DFMatrix& m, const char* name) {
    // An empty array addresses nothing, and rows - 1 or cols - 1 would wrap below.
    if (m.rows == 0 || m.cols == 0) return;
    const auto last_row = mul(m.rows - 1, m.row_stride);
    const auto last_col = mul(m.cols - 1, m.col_stride);
    // The last addressed index is (rows - 1) row_stride + (cols - 1) col_stride; a 3 x 4 row-major
    // array with strides 4 and 1 reaches 8 + 3 = 11, which needs at least 12 values.
    if (!last_row || !last_col || *last_row + *last_col >= m.data.size())
        throw Panic(std::string("DF tensor ") + name + " holds fewer values than its shape addresses");
}

void check_shape(const DFMatrix& m, const char* name, const std::optional<std::uint64_t>& rows,
                 const std::string& rows_formula, const std::optional<std::uint64_t>& cols,
                 const std::string& cols_formula) {
    // Passes only when both expectations fit in 64 bits; one that does not always fails and shows
    // its formula.
    if (rows && cols && m.rows == *rows && m.cols == *cols) return;
    throw IoFailure(std::string(name) + " shape mismatch: expected (" + extent_text(rows, rows_formula) + ", " +
                    extent_text(cols, cols_formula) + "), got (" + std::to_string(m.rows) + ", " +
                    std::to_string(m.cols) + ")");
}

// The largest |M[i][j] - M[j][i]|, NaN differences ignored; over blocks, so both reads stay in cache.
double max_asymmetry(const DFMatrix& m) {
    constexpr std::uint64_t B = 64;
    const std::uint64_t n = m.rows;
    double worst = 0.0;
    // Only tiles on or above the diagonal are visited, and within them only j > i, so each pair is
    // compared once.
    for (std::uint64_t i0 = 0; i0 < n; i0 += B)
        for (std::uint64_t j0 = i0; j0 < n; j0 += B)
            for (std::uint64_t i = i0; i < std::min(n, i0 + B); ++i)
                for (std::uint64_t j = std::max(j0, i + 1); j < std::min(n, j0 + B); ++j) {
                    // A NaN difference compares false against `worst` and is skipped here;
                    // all_finite reports it instead.
                    const double d = std::fabs(m.at(i, j) - m.at(j, i));
                    if (d > worst) worst = d;
                }
    return worst;
}

bool all_finite(const DFMatrix& m) {
    if (m.row_major()) {
        // In blocks whose inner loop has no branch and no comparison, so that it runs on vector lanes
        // (the check is a pass over every value a read returns): an exponent of all ones (an infinity or
        // a NaN) plus one in its lowest bit carries into the top bit, any other exponent does not.
        constexpr std::uint64_t kExponent = 0x7ff0000000000000ULL;
        constexpr std::uint64_t kExponentOne = 0x0010000000000000ULL;
        constexpr std::uint64_t kBlock = 4096;
        // check_storage has already run in validate_df_tensors, so a row-major array holds at
        // least rows x cols values.
        const std::uint64_t n = m.rows * m.cols;
        const double* p = m.data.data();
        for (std::uint64_t k0 = 0; k0 < n; k0 += kBlock) {
            const std::uint64_t k1 = std::min(n, k0 + kBlock);
            std::uint64_t carried = 0;
            for (std::uint64_t k = k0; k < k1; ++k) {
                std::uint64_t bits;
                std::memcpy(&bits, p + k, sizeof bits);
                // A finite exponent is at most 0x7fe0..., plus 0x0010... stays below 0x8000...;
                // the all-ones 0x7ff0... plus 0x0010... is exactly 0x8000..., setting bit 63.
                carried |= (bits & kExponent) + kExponentOne;
            }
            // Tested once per block of 4096 values, so a non-finite value ends the scan at its
            // block's end.
            if (carried >> 63 != 0) return false;
        }
        return true;
    }
    // Strided arrays take the plain per-element test.
    for (std::uint64_t i = 0; i < m.rows; ++i)
        for (std::uint64_t j = 0; j < m.cols; ++j)
            if (!std::isfinite(m.at(i, j))) return false;
    return true;
}

// ---- writer -----------------------------------------------------------------------------------------

struct Tensor {
    const char* dataset;  // the name in the file
    // Borrowed from the record; a Tensor is only valid while that record lives.
    const DFMatrix* array;
    const char* description;
};

std::vector<Tensor> tensors_of(const DFTensorsHDF5& r) {
    // The dataset names in the file differ from the record's field names (iaP for ia_p, ijP for
    // ij_p); this order is also the write order.
    return {{"metric_2c", &r.metric_2c, "2-center metric (P|Q)"},
            {"cderi_3c", &r.cderi_3c, "Cholesky-decomposed 3-center integrals"},
            {"iaP", &r.ia_p, "Occupied-virtual DF tensor"},
            {"ijP", &r.ij_p, "Occupied-occupied DF tensor"}};
}

std::string shape_list(std::span<const std::uint64_t> shape) {
    std::string s = "[";
    // Shape {3, 4} gives "[3, 4]".
    for (std::size_t k = 0; k < shape.size(); ++k) s += (k ? ", " : "") + std::to_string(shape[k]);
    return s + "]";
}

// What write_df_dataset would refuse, checked before the file is created: memory order, and a zero
// extent, for which no chunk shape exists.
void check_writable(const Tensor& t) {
    const DFMatrix& m = *t.array;
    // Order is only tested for non-empty arrays; an empty one is refused by the next test instead.
    if (m.rows != 0 && m.cols != 0 && !m.row_major())
        throw IoFailure(std::string("Tensor ") + t.dataset + " is not contiguous");
    if (m.rows == 0 || m.cols == 0) {
        const std::uint64_t shape[2] = {m.rows, m.cols};
        throw IoFailure(std::string("Failed to create dataset ") + t.dataset +
                        ": a tensor with a zero extent cannot be stored, got " + shape_list(shape));
    }
}

void check_text(const std::string& text) {
    if (text.find('\0') != std::string::npos)
        throw IoFailure("string error: variable length string with internal null");
}

// The reason of a layer failure: its cause's text when it has one, else its own.
std::string reason_of(const IoFailure& e) {
    // Follows the whole cause chain to its innermost failure.
    const IoFailure* inner = &e;
    while (inner->cause() != nullptr) inner = inner->cause();
    return inner->message();
}

void write_df_dataset(const h5::Group& group, const Tensor& t) {
    const DFMatrix& m = *t.array;
    const std::string name = t.dataset;
    h5::Dataset ds;
    try {
        // check_writable has excluded a zero extent, so df_chunk_shape does not panic here; the
        // data is shuffled, deflated at level 6 and carries a Fletcher-32 checksum.
        ds = h5::DatasetBuilder(h5::Element::Float64, {m.rows, m.cols})
                 .chunk(df_chunk_shape(m.rows, m.cols))
                 .shuffle()
                 .deflate(6)
                 .fletcher32()
                 .create(group, name);
    } catch (const IoFailure& e) {
        throw IoFailure("Failed to create dataset " + name, e);
    }
    try {
        // Reads rows x cols values straight from the buffer, which is valid because check_writable
        // required row-major order.
        h5::write(ds, std::span<const double>(m.data.data(), m.rows * m.cols));
    } catch (const IoFailure& e) {
        throw IoFailure("Failed to write data to " + name, e);
    }
    h5::write_string_attribute(ds, "description", t.description);
}

void write_df_metadata(const h5::Group& group, const DFMetadata& md) {
    // The four counts go through write_scalar, the texts through string attributes; timestamp and
    // git_commit are written only when set.
    h5::write_scalar(group, "naux", md.naux);
    h5::write_scalar(group, "nao", md.nao);
    h5::write_scalar(group, "nocc", md.nocc);
    h5::write_scalar(group, "nvir", md.nvir);
    h5::write_string_attribute(group, "auxbasis", md.auxbasis);
    h5::write_string_attribute(group, "basis", md.basis);
    h5::write_string_attribute(group, "version", md.version);
    if (md.timestamp) h5::write_string_attribute(group, "timestamp", *md.timestamp);
    if (md.git_commit) h5::write_string_attribute(group, "git_commit", *md.git_commit);
}

// ---- reader -----------------------------------------------------------------------------------------

struct Expected {
    const char* dataset;
    std::optional<std::uint64_t> rows;
    std::string rows_formula;
    std::optional<std::uint64_t> cols;
    std::string cols_formula;
};

void check_df_dataset_shape(const h5::Location& group, const Expected& e) {
    h5::Dataset ds;
    try {
        // The shape is checked from the dataset's extents alone, before any value is read.
        ds = h5::open_dataset(group, e.dataset);
    } catch (const IoFailure& f) {
        throw IoFailure(std::string("Missing dataset: ") + e.dataset, f);
    }
    const auto shape = h5::extents(ds);
    // A dataset of any rank other than 2 fails here too.
    if (e.rows && e.cols && shape.size() == 2 && shape[0] == *e.rows && shape[1] == *e.cols) return;
    std::string expected;
    // With both expectations representable the message shows them as a list; otherwise each
    // unrepresentable one shows its formula.
    if (e.rows && e.cols) {
        const std::uint64_t want[2] = {*e.rows, *e.cols};
        expected = shape_list(want);
    } else {
        expected = "[" + extent_text(e.rows, e.rows_formula) + ", " + extent_text(e.cols, e.cols_formula) + "]";
    }
    throw IoFailure(std::string("Dataset ") + e.dataset + " shape mismatch: expected " + expected + ", got " +
                    shape_list(shape));
}

DFMatrix read_df_dataset(const h5::Location& group, const char* name) {
    h5::Dataset ds;
    try {
        ds = h5::open_dataset(group, name);
    } catch (const IoFailure& f) {
        throw IoFailure(std::string("Dataset ") + name + " not found", f);
    }
    const auto shape = h5::extents(ds);
    // Refused before the read, since a DFMatrix is built from two extents.
    if (shape.size() != 2)
        throw IoFailure(std::string("Dataset ") + name + " has wrong rank: expected 2D, got " +
                        std::to_string(shape.size()) + "D");
    h5::Data<double> data;
    try {
        data = h5::read_float64(ds);
    } catch (const IoFailure& f) {
        throw IoFailure(std::string("Failed to read dataset ") + name, f);
    }
    // Guards against a read whose value count differs from the extents' product.
    if (data.values.size() != shape[0] * shape[1])
        throw IoFailure(std::string("Failed to reshape dataset ") + name,
                        IoFailure(std::to_string(data.values.size()) + " values do not fill " + shape_list(shape)));
    return DFMatrix(std::move(data.values), shape[0], shape[1]);
}

// A text the record keeps (`auxbasis`, `basis`, `version`): its bytes must be UTF-8, as the record's texts
// are (a NUL inside it is refused by the access layer).
std::string required_text(const h5::Group& group, const char* name) {
    std::string text = h5::read_string_attribute(group, name);
    // A text that is not UTF-8 is refused with the attribute and group path named.
    if (!valid_utf8(text))
        throw IoFailure(std::string("attribute `") + name + "` of `" + group.path() + "` is not valid UTF-8");
    return text;
}

// `timestamp` and `git_commit`: absent, or not a text (not a string, a NUL inside it, not UTF-8), they are
// left empty without an error.
std::optional<std::string> optional_text(const h5::Group& group, const char* name) {
    try {
        // Any IoFailure from the probe or the read also yields an empty value.
        if (!h5::has_attribute(group, name)) return std::nullopt;
        std::string text = h5::read_string_attribute(group, name);
        if (!valid_utf8(text)) return std::nullopt;
        return text;
    } catch (const IoFailure&) {
        return std::nullopt;
    }
}

// ---- lock registry ----------------------------------------------------------------------------------

struct Registry {
    std::mutex mutex;
    // Values are shared so a holder keeps its mutex alive; entries are added per distinct key and
    // never removed.
    std::map<DFPathKey, std::shared_ptr<std::recursive_mutex>> locks;
};

Registry& registry() {
    static Registry* r = new Registry();  // lives for the process, never destroyed at exit
    return *r;
}

}  // namespace

// ---- public -----------------------------------------------------------------------------------------

std::vector<std::uint64_t> df_chunk_shape(std::uint64_t r, std::uint64_t c) {
    // A zero extent is refused before this is called, so reaching it is a programming error.
    if (r == 0 || c == 0) throw Panic("df_chunk_shape: a zero extent has no chunk shape");
    // Square arrays use tiles of at most 256 x 256: 1000 x 1000 gives [256, 256].
    if (r == c) return {std::min<std::uint64_t>(r, 256), std::min<std::uint64_t>(r, 256)};
    if (r < c) {
        const std::uint64_t c0 = std::min<std::uint64_t>(r, 1024);
        // Wide arrays take up to 1024 rows and about 65536 elements per chunk, capped at 8192
        // columns: 100 x 10000 gives c0 = 100, 65536 / 100 = 655, so [100, 655].
        return {c0, std::min(c, std::min<std::uint64_t>(65536 / c0, 8192))};
    }
    const std::uint64_t c1 = std::min<std::uint64_t>(c, 512);
    // Tall arrays take up to 512 columns: 100000 x 300 gives 65536 / 300 = 218, so [218, 300]; 4
    // columns give 16384, capped to [8192, 4] when there are enough rows.
    return {std::min(r, std::min<std::uint64_t>(65536 / c1, 8192)), c1};
}

void validate_df_tensors(const DFTensorsHDF5& r) {
    const DFMetadata& md = r.metadata;
    // Storage is checked first, since the later checks read values through at().
    check_storage(r.metric_2c, "metric_2c");
    check_storage(r.cderi_3c, "cderi_3c");
    check_storage(r.ia_p, "ia_p");
    check_storage(r.ij_p, "ij_p");

    check_shape(r.metric_2c, "metric_2c", md.naux, "", md.naux, "");
    // check_shape has just made the metric square (naux x naux), which max_asymmetry needs because
    // it walks rows by rows.
    const double asym = max_asymmetry(r.metric_2c);
    if (asym > 1e-10) throw IoFailure("metric_2c is not symmetric: max asymmetry = " + numfmt::display(asym));
    // cderi_3c has naux rows and one column per packed pair: nao = 4 needs 10 columns.
    check_shape(r.cderi_3c, "cderi_3c", md.naux, "", packed_pairs(md.nao), "nao(nao+1)/2 for nao = " + std::to_string(md.nao) + ",");
    check_shape(r.ia_p, "ia_p", mul(md.nocc, md.nvir), "nocc*nvir", md.naux, "");
    check_shape(r.ij_p, "ij_p", mul(md.nocc, md.nocc), "nocc*nocc", md.naux, "");
    // Finiteness is tested only after every shape is known to match its metadata.
    for (const auto& [array, name] : {std::pair{&r.metric_2c, "metric_2c"}, {&r.cderi_3c, "cderi_3c"},
                                      {&r.ia_p, "ia_p"}, {&r.ij_p, "ij_p"}})
        if (!all_finite(*array)) throw IoFailure(std::string(name) + " contains NaN or Inf values");
    // The version is tested last, so a record with a wrong shape reports the shape instead.
    if (md.version != kDFSchemaVersion)
        throw IoFailure("Unsupported schema version: " + md.version + " (expected " + kDFSchemaVersion + ")");
}

void write_df_tensors_hdf5(const DFTensorsHDF5& record, const std::string& path) {
    // Held until return, across validation and commit, so another call in this process on the same
    // key waits for the whole write.
    const FileLockHold hold(path);

    // Every check that can refuse the record runs before anything is created.
    try {
        validate_df_tensors(record);
    } catch (const IoFailure& e) {
        throw IoFailure("Schema validation failed before write", e);
    }
    const auto tensors = tensors_of(record);
    // Memory order, zero extents and NUL-free texts are tested before the file is created, so any
    // refusal here leaves nothing created.
    for (const auto& t : tensors) check_writable(t);
    const DFMetadata& md = record.metadata;
    for (const auto* text : {&md.auxbasis, &md.basis, &md.version}) check_text(*text);
    if (md.timestamp) check_text(*md.timestamp);
    if (md.git_commit) check_text(*md.git_commit);

    std::optional<h5::Replacement> out;
    try {
        // Every failure from here on throws before commit is reached.
        out.emplace(path);
    } catch (const IoFailure& e) {
        // The message carries the innermost reason, while the whole chain stays attached as the
        // cause.
        throw IoFailure("Failed to create HDF5 file: " + reason_of(e), e);
    }
    {
        h5::Group group;
        try {
            group = h5::create_group(out->file(), "df_tensors");
        } catch (const IoFailure& e) {
            throw IoFailure("Failed to create /df_tensors group", e);
        }
        // The group is scoped so its handle is closed before the metadata group is created.
        for (const auto& t : tensors) write_df_dataset(group, t);
    }
    {
        h5::Group group;
        try {
            group = h5::create_group(out->file(), "metadata");
        } catch (const IoFailure& e) {
            throw IoFailure("Failed to create /metadata group", e);
        }
        write_df_metadata(group, md);
    }
    try {
        // Flushed before the commit, so a flush failure is reported before anything is committed.
        h5::flush(out->file());
    } catch (const IoFailure& e) {
        throw IoFailure("Failed to flush HDF5 file", e);
    }
    try {
        out->commit();
    } catch (const IoFailure& e) {
        throw IoFailure("Failed to create HDF5 file: " + reason_of(e), e);
    }
}

namespace {

DFTensorsHDF5 read_df_contents(const h5::File& file) {
    DFTensorsHDF5 record;
    DFMetadata& md = record.metadata;
    {
        h5::Group group;
        try {
            // Metadata is read first because the expected shapes are computed from its counts.
            group = h5::open_group(file, "metadata");
        } catch (const IoFailure& e) {
            throw IoFailure("Failed to open /metadata group", e);
        }
        md.naux = h5::read_uint64_scalar(group, "naux");
        md.nao = h5::read_uint64_scalar(group, "nao");
        md.nocc = h5::read_uint64_scalar(group, "nocc");
        md.nvir = h5::read_uint64_scalar(group, "nvir");
        md.auxbasis = required_text(group, "auxbasis");
        md.basis = required_text(group, "basis");
        md.version = required_text(group, "version");
        md.timestamp = optional_text(group, "timestamp");
        md.git_commit = optional_text(group, "git_commit");
    }
    // Tested before opening so that a missing tensor group gives its own message.
    if (!h5::exists(file, "df_tensors")) throw IoFailure("Missing /df_tensors group");
    if (!h5::exists(file, "metadata")) throw IoFailure("Missing /metadata group");

    h5::Group group;
    try {
        group = h5::open_group(file, "df_tensors");
    } catch (const IoFailure& e) {
        throw IoFailure("Failed to open /df_tensors group", e);
    }
    // Entries use the names in the file; their expectations mirror those of validate_df_tensors.
    const std::vector<Expected> expected = {
        {"metric_2c", md.naux, "", md.naux, ""},
        {"cderi_3c", md.naux, "", packed_pairs(md.nao), "nao(nao+1)/2 for nao = " + std::to_string(md.nao) + ","},
        {"iaP", mul(md.nocc, md.nvir), "nocc*nvir", md.naux, ""},
        {"ijP", mul(md.nocc, md.nocc), "nocc*nocc", md.naux, ""},
    };
    // Every shape is checked before any array is read, so a mismatch fails without loading data.
    for (const auto& e : expected) check_df_dataset_shape(group, e);

    // The four arrays are held together: refused at once when the machine cannot hold them.
    memory::Footprint need;
    // check_df_dataset_shape returned for every entry, which it does only when both extents are
    // set, so the dereferences are valid.
    for (const auto& e : expected) need.add(sizeof(double), {{"filename", *e.rows}, {"filename", *e.cols}});
    // Refused here, before any of the four arrays is allocated.
    need.require();

    record.metric_2c = read_df_dataset(group, "metric_2c");
    record.cderi_3c = read_df_dataset(group, "cderi_3c");
    record.ia_p = read_df_dataset(group, "iaP");
    record.ij_p = read_df_dataset(group, "ijP");
    return record;
}

}  // namespace

DFTensorsHDF5 read_df_tensors_hdf5(const std::string& path) {
    // The same lock as the writer's, so a read in this process never overlaps a write to the same
    // key.
    const FileLockHold hold(path);

    h5::File file;
    try {
        file = h5::open_file(path, h5::Mode::ReadOnly);
    } catch (const IoFailure& e) {
        // A file changed while it was opened: the change is the reason, what the open found its cause.
        throw IoFailure("Failed to open HDF5 file: " + (is_change(e, path) ? e.message() : reason_of(e)), e);
    }
    // All four arrays come from one whole read, then the file is checked to be unchanged since the
    // open.
    DFTensorsHDF5 record = h5::whole_read(file, [&] { return read_df_contents(file); });
    h5::check_unchanged(file);
    try {
        // The record is validated again, as the file may hold values the shape checks alone
        // accept.
        validate_df_tensors(record);
    } catch (const IoFailure& e) {
        throw IoFailure("Schema validation failed after read", naming_file(e, path));
    }
    return record;
}

DFPathKey df_path_key(const std::string& path) {
    DFPathKey key;
    // A leading '/' is kept as a flag, since the component list drops the empty root component.
    key.rooted = !path.empty() && path.front() == '/';
    std::size_t pos = 0;
    // The loop runs while pos <= size so the text after the last separator is handled; find's npos
    // is clamped to size.
    while (pos <= path.size()) {
        const std::size_t end = std::min(path.find('/', pos), path.size());
        std::string part = path.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty()) continue;  // a root, repeated or trailing separator
        // "." counts only as the first component of a relative path.
        if (part == "." && (key.rooted || !key.parts.empty())) continue;
        key.parts.push_back(std::move(part));
    }
    return key;
}

std::shared_ptr<std::recursive_mutex> file_lock(const std::string& path) {
    DFPathKey key = df_path_key(path);
    Registry& r = registry();
    const std::lock_guard hold(r.mutex);
    // An existing key returns its shared mutex; a new one gets a freshly made mutex while the
    // registry lock is held.
    auto [it, inserted] = r.locks.try_emplace(std::move(key));
    if (inserted) it->second = std::make_shared<std::recursive_mutex>();
    return it->second;
}

FileLockHold::FileLockHold(const std::string& path) : lock_(file_lock(path)) {
    // The uncontended case takes the lock at once; a recursive mutex lets a thread already holding
    // it take it again.
    if (lock_->try_lock()) return;
    // Otherwise the blocking lock runs through the interrupt layer's blocking_wait.
    interrupt::blocking_wait([](void* lock) { static_cast<std::recursive_mutex*>(lock)->lock(); }, lock_.get());
}

// The held shared_ptr keeps the mutex alive until this unlock.
FileLockHold::~FileLockHold() { lock_->unlock(); }

}  // namespace tavrel::io
