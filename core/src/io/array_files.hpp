// Plain float64 arrays in HDF5 files: chunk planning, whole-file writers that add or replace datasets,
// and readers that can tell whether a dataset may be mapped from the file instead of read.
//
// - Chunk planning halves the largest extent (the earliest on ties), rounding up, until a chunk's bytes
//   are at most a target. It always ends: it stops when every extent is 1 or 0 (a single element larger
//   than the target), and a byte count that does not fit in 64 bits counts as above the target.
// - Writers replace the file whole (a temporary file beside the target, renamed into place on success):
//   `write_array_file` either starts from an empty file or from a byte copy of the existing target, so
//   its other objects are kept. Every dataset and object is aligned on 8 bytes, so an uncompressed
//   contiguous dataset can be mapped as aligned float64 data.
// - Failures are IoFailure with the layer's message ("dataset `/x` not found", "cannot open file `p`: No
//   such file or directory").
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/array.hpp"
#include "io/h5.hpp"
#include "io/regular_file.hpp"

namespace tavrel::io {

// ---- chunk planning ---------------------------------------------------------------------------------

// The default chunk target of a cache of `cache_mb` MiB: a quarter of it, cache_mb x 262,144 bytes,
// saturating at the largest 64-bit value.
std::uint64_t chunk_target_bytes(std::uint64_t cache_mb);

// Halves the largest extent (the earliest of equals), x -> x - floor(x / 2), while element_size times
// the product of the extents is above `target_bytes`; stops when it is not, or when every extent is at
// most 1. A product that overflows 64 bits is above any target. Any number of extents.
std::vector<std::uint64_t> halve_chunk_extents(std::span<const std::uint64_t> extents, std::uint64_t element_size,
                                               std::uint64_t target_bytes);

// The planned chunks of a pair of density-fitting tensors: the halving rule with 8-byte elements and a
// 2 MiB target, then every extent below 16 (three-centre) or 64 (two-centre) raised to that floor. The
// plan may exceed the tensors' extents; see `clip_chunk`.
struct DfChunkPlan {
    std::array<std::uint64_t, 3> three_center;
    std::array<std::uint64_t, 2> two_center;
};
DfChunkPlan plan_df_chunks(std::array<std::uint64_t, 3> df_3c, std::array<std::uint64_t, 2> df_2c);

// A chunk shape cut down to the data's extents (HDF5 chunks may not exceed fixed extents); none when an
// extent is 0 (nothing to chunk) or the data is scalar.
std::optional<std::vector<std::uint64_t>> clip_chunk(std::span<const std::uint64_t> chunk,
                                                     std::span<const std::uint64_t> extents);

// ---- writing ----------------------------------------------------------------------------------------

// One float64 dataset to write: `name` is its path in the file (missing groups are created), `values`
// its elements in row-major order (extents' product of them).
struct ArrayDataset {
    std::string name;
    std::vector<std::uint64_t> extents;
    std::span<const double> values;
    std::optional<std::vector<std::uint64_t>> chunk;  // none: contiguous
    std::optional<unsigned> deflate;                  // deflate level (needs a chunk)
    std::optional<h5::ChunkCache> cache;              // chunk cache of the handle the data is written through
};

// Attributes of the file's root group.
struct RootAttribute {
    std::string name;
    std::optional<std::uint64_t> count;  // a uint64 attribute, or else
    std::string text;                    // a UTF-8 text attribute
};

enum class StartFrom {
    Empty,         // a new file, whatever the target holds
    ExistingFile,  // the target's bytes when it exists (its other objects stay), else a new file
};

// Writes the datasets (a dataset of the same name is replaced; an object of that name that is no dataset
// is refused) and the root attributes into a replacement of `path`, then renames it into place. On any
// failure, and on an interrupt (checked between blocks of the copy, between hyperslabs of the writes and
// before the rename), the target is left as it was.
void write_array_file(const std::string& path, StartFrom start, std::span<const ArrayDataset> datasets,
                      std::span<const RootAttribute> attributes = {});

// ---- reading ----------------------------------------------------------------------------------------

// A float64 dataset as read from a file: its extents and either its values (integer and float datasets
// converted to float64) or, when asked for and possible, where its elements lie in the file so that they
// may be mapped instead. A dataset may be mapped when its storage is contiguous, allocated and in the file
// itself (no external storage), of little-endian IEEE float64, with at least one element, at an offset
// that is a multiple of 8 and within the file.
struct ArrayData {
    std::vector<std::uint64_t> extents;
    UninitVector<double> values;          // written whole by the read
    std::optional<std::uint64_t> offset;  // set: `values` is empty and the elements are mapped from here
};

// The datasets of one opening of a file and, when any of them was located for a map, a descriptor of that
// very file: a duplicate of the descriptor the library read, open after the file is closed. A map made
// from it maps the file whose layout was read, whatever the path names by then (a file replaced meanwhile,
// and a new file that the system gave the freed file's inode number).
struct ArrayFile {
    std::vector<ArrayData> datasets;
    Descriptor file;
};

// Reads the datasets `names` of the file at `path`, all from one opening of the file. With `locate`, the
// datasets that may be mapped are located instead of read.
ArrayFile read_array_datasets(const std::string& path, std::span<const std::string> names, bool locate = false);
// Reads the datasets `names` (all of them, none located) of the file open as `file` (named `path` in
// messages): the file a first read located them in, when the maps cannot be made.
std::vector<ArrayData> read_array_datasets(const Descriptor& file, const std::string& path,
                                           std::span<const std::string> names);

}  // namespace tavrel::io
