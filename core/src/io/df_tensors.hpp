// The density-fitting tensor file: one set of DF tensors (the two-centre metric, the packed Cholesky
// three-centre tensor, the iaP and ijP blocks) with its metadata in an HDF5 file of its own, checked
// against the schema before every write and after every read.
//
// File layout (created in this order):
//   /df_tensors/metric_2c [naux, naux]           float64, chunked, shuffle -> deflate 6 -> Fletcher-32
//   /df_tensors/cderi_3c  [naux, nao(nao+1)/2]    same, each with a `description` text attribute
//   /df_tensors/iaP       [nocc*nvir, naux]       same
//   /df_tensors/ijP       [nocc*nocc, naux]       same
//   /metadata/naux, nao, nocc, nvir               scalar uint64 datasets (contiguous)
//   /metadata attributes auxbasis, basis, version, then timestamp and git_commit when present
//                                                 (variable-length UTF-8 texts)
//
// Every read and write of a path holds that path's exclusive lock (`file_lock`) for its whole duration;
// the HDF5 access layer's own lock is taken inside it, around each library call. A write checks for
// interrupts (Ctrl-C) between the hyperslabs of its datasets and before the rename. A write runs every
// check (schema, memory order, shapes that cannot be chunked, texts) before anything is created, then
// writes a temporary file beside the target and renames it into place: a refused or failed write leaves
// the old file byte for byte.
//
// Failures are io::IoFailure; only the outermost message is shown to a caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/array.hpp"

namespace tavrel::io {

// A two-dimensional float64 array in any memory order: element (i, j) is data[i * row_stride + j *
// col_stride] (strides in elements, never negative). Arrays built by this library and by the reader are
// row-major.
struct DFMatrix {
    UninitVector<double> data;  // filled whole by whoever makes it (a copy, a read)
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    std::uint64_t row_stride = 0;
    std::uint64_t col_stride = 1;

    DFMatrix() = default;
    // A row-major array; `data` must hold rows * cols values.
    DFMatrix(UninitVector<double> values, std::uint64_t r, std::uint64_t c)
        : data(std::move(values)), rows(r), cols(c), row_stride(c), col_stride(1) {}
    template <class Allocator>
    DFMatrix(const std::vector<double, Allocator>& values, std::uint64_t r, std::uint64_t c)
        : DFMatrix(UninitVector<double>(values.begin(), values.end()), r, c) {}

    double at(std::uint64_t i, std::uint64_t j) const { return data[i * row_stride + j * col_stride]; }
    // Row-major and contiguous: (cols = 1 or col_stride = 1) and (rows = 1 or row_stride = cols).
    bool row_major() const { return (cols <= 1 || col_stride == 1) && (rows <= 1 || row_stride == cols); }
};

struct DFMetadata {
    std::uint64_t naux = 0;
    std::uint64_t nao = 0;
    std::uint64_t nocc = 0;
    std::uint64_t nvir = 0;
    std::string auxbasis;
    std::string basis;
    std::string version;
    std::optional<std::string> timestamp;
    std::optional<std::string> git_commit;
};

struct DFTensorsHDF5 {
    DFMatrix metric_2c;
    DFMatrix cderi_3c;
    DFMatrix ia_p;
    DFMatrix ij_p;
    DFMetadata metadata;
};

// The schema version this file format carries.
inline constexpr const char* kDFSchemaVersion = "1.0";

// Writes `record` to `path`, replacing any file there.
void write_df_tensors_hdf5(const DFTensorsHDF5& record, const std::string& path);
// Reads the record stored at `path`.
DFTensorsHDF5 read_df_tensors_hdf5(const std::string& path);
// The schema check: shapes against the counts, symmetry of the metric, finiteness, version.
void validate_df_tensors(const DFTensorsHDF5& record);

// The chunk shape of an r x c tensor dataset (at most 65536 elements; both extents at least 1).
std::vector<std::uint64_t> df_chunk_shape(std::uint64_t rows, std::uint64_t cols);

// ---- the per-file lock registry ----------------------------------------------------------------------

// The key under which a path's lock is kept: its components, compared without touching the file system.
// Repeated separators, a trailing separator and "." components other than a leading one do not count;
// ".." stays a component; relative paths are not resolved.
struct DFPathKey {
    bool rooted = false;
    std::vector<std::string> parts;
    auto operator<=>(const DFPathKey&) const = default;
};
DFPathKey df_path_key(const std::string& path);

// The exclusive lock of `path`, shared by every caller naming the same key; entries live for the life of
// the process. It is re-entrant: a write checks for interrupts while holding it, and a signal handler
// that runs there on the same thread may read or write the same path.
std::shared_ptr<std::recursive_mutex> file_lock(const std::string& path);

// Holds the lock of `path` for a whole read or write. A lock held by another thread is waited for through
// `interrupt::blocking_wait` (with the interpreter lock released), since the holder may be running a
// signal handler at an interrupt check.
class FileLockHold {
public:
    explicit FileLockHold(const std::string& path);
    ~FileLockHold();
    FileLockHold(const FileLockHold&) = delete;
    FileLockHold& operator=(const FileLockHold&) = delete;

private:
    std::shared_ptr<std::recursive_mutex> lock_;
};

}  // namespace tavrel::io
