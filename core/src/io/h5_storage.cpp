// A dataset's description and storage checked before any of its values is read: a damaged or crafted
// description must not drive the library into unbounded allocations or reads.
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "io/h5_checks.hpp"

namespace tavrel::io::h5 {

namespace {

// Values a dataset may yield beyond what its storage holds: unallocated space reads as fill values.
constexpr std::uint64_t kFillAllowance = std::uint64_t{16} << 20;
// The largest ratio of values to stored bytes that deflate can reach (shuffle and Fletcher-32 add none).
constexpr std::uint64_t kDeflateRatio = 1032;

// The chunk index entries the checks look at: all of them up to this count, else this many at either end
// (the library's lookup by position walks the index, so looking at every entry would cost its square).
constexpr hsize_t kChunksChecked = 64;

// Every stored chunk looked at must start at a multiple of the chunk shape inside the extents, hold at
// least one byte (the chunk's bytes exactly when there are no filters, at least them when filters were
// skipped), end inside the file and be found
// by a lookup of its coordinates.
void check_chunks(const Dataset& ds, hid_t space, int rank, const std::vector<hsize_t>& dims, bool filtered) {
    const std::string what = dataset_what(ds);
    Handle dcpl = make(H5Dget_create_plist(ds.id()), Kind::PropList, "cannot read the layout of " + what);
    hsize_t chunk[H5S_MAX_RANK] = {};
    if (H5Pget_chunk(dcpl.id(), H5S_MAX_RANK, chunk) != rank) fail("cannot read the layout of " + what);
    Handle type = make(H5Dget_type(ds.id()), Kind::Datatype, "cannot read the type of " + what);
    std::uint64_t chunk_bytes = H5Tget_size(type.id());
    for (int i = 0; i < rank; ++i) chunk_bytes *= chunk[i];  // under 4 GiB: checked before
    Handle file(H5Iget_file_id(ds.id()), Kind::File);
    hsize_t file_size = 0;
    if (!file.valid() || H5Fget_filesize(file.id(), &file_size) < 0) fail("cannot read the size of the file of " + what);
    hsize_t n = 0;
    if (H5Dget_num_chunks(ds.id(), space, &n) < 0) fail("cannot read the chunk index of " + what);
    for (hsize_t k = 0; k < n; ++k) {
        if (n > 2 * kChunksChecked && k == kChunksChecked) k = n - kChunksChecked;
        hsize_t offset[H5S_MAX_RANK] = {};
        unsigned mask = 0;
        haddr_t addr = HADDR_UNDEF;
        hsize_t size = 0;
        if (H5Dget_chunk_info(ds.id(), space, k, offset, &mask, &addr, &size) < 0)
            fail("cannot read the chunk index of " + what);
        // A chunk stored with filters skipped (its mask) must hold at least its values.
        bool sound = size > 0 && (filtered || size == chunk_bytes) && (mask == 0 || size >= chunk_bytes) &&
                     addr != HADDR_UNDEF && addr < file_size && size <= file_size - addr;
        for (int i = 0; i < rank && sound; ++i) sound = offset[i] % chunk[i] == 0 && offset[i] < dims[i];
        // The lookup a read makes must find the entry the walk found (a damaged key hides a chunk from
        // the lookup, which then reads fill values).
        haddr_t found = HADDR_UNDEF;
        if (sound && (H5Dget_chunk_info_by_coord(ds.id(), offset, &mask, &found, &size) < 0 || found != addr))
            sound = false;
        H5Eclear2(H5E_DEFAULT);
        if (!sound) throw IoFailure(what + " has a damaged chunk index");
    }
}

// The checks a dataset's description must pass before any of its values is read, so that a damaged
// description cannot drive the library into unbounded allocations: its extents within its maximum
// extents; for chunked storage, a chunk shape of the dataset's rank, every extent at least 1 and within
// the maximum extent, under 4 GiB; and a value count that its storage can hold (the stored bytes, times
// the expansion of its filters, plus a small allowance of fill values for unallocated space). The caller
// holds the lock and has checked the count against the machine's memory.
}  // namespace

void check_before_read(const Dataset& ds, hid_t type, std::span<const std::uint64_t> extents, std::uint64_t count) {
    const std::string what = dataset_what(ds);
    Handle space = make(H5Dget_space(ds.id()), Kind::Dataspace, "cannot read the extent of " + what);
    const int rank = H5Sget_simple_extent_ndims(space.id());
    if (rank < 0) fail("cannot read the extent of " + what);
    std::vector<hsize_t> dims(static_cast<std::size_t>(rank)), maxdims(static_cast<std::size_t>(rank));
    if (rank > 0 && H5Sget_simple_extent_dims(space.id(), dims.data(), maxdims.data()) < 0)
        fail("cannot read the extent of " + what);
    const std::vector<std::uint64_t> max_ext(maxdims.begin(), maxdims.end());
    for (int i = 0; i < rank; ++i)
        if (maxdims[i] != H5S_UNLIMITED && dims[i] > maxdims[i])
            throw IoFailure(what + " " + shape_text(extents) + " exceeds its maximum extents " + shape_text(max_ext));

    Handle dcpl = make(H5Dget_create_plist(ds.id()), Kind::PropList, "cannot read the layout of " + what);
    const H5D_layout_t layout = H5Pget_layout(dcpl.id());
    if (layout != H5D_COMPACT && layout != H5D_CONTIGUOUS && layout != H5D_CHUNKED)
        throw IoFailure(what + " has a storage layout this layer does not read");
    const int nfilters = H5Pget_nfilters(dcpl.id());
    if (nfilters < 0) fail("cannot read the filters of " + what);
    if (layout == H5D_CHUNKED) {
        hsize_t chunk[H5S_MAX_RANK + 1] = {};
        const int crank = H5Pget_chunk(dcpl.id(), H5S_MAX_RANK + 1, chunk);
        if (crank < 0) fail("cannot read the layout of " + what);
        std::vector<std::uint64_t> c(chunk, chunk + std::min(crank, H5S_MAX_RANK + 1));
        if (crank != rank)
            throw IoFailure(what + " " + shape_text(extents) + " has chunks of rank " + std::to_string(crank) + " " +
                            shape_text(c));
        std::uint64_t bytes = std::max<std::size_t>(H5Tget_size(type), 1);
        for (int i = 0; i < rank; ++i) {
            const bool beyond = maxdims[i] != H5S_UNLIMITED && c[i] > maxdims[i];
            if (c[i] == 0 || beyond || __builtin_mul_overflow(bytes, c[i], &bytes) || bytes >= (std::uint64_t{1} << 32))
                throw IoFailure(what + " " + shape_text(extents) + " has chunk shape " + shape_text(c) +
                                ", outside its maximum extents " + shape_text(max_ext) + " or 4 GiB");
        }
    }

    if (layout == H5D_CHUNKED) check_chunks(ds, space.id(), rank, dims, nfilters > 0);

    // Stored bytes per value: variable-length texts keep a heap reference of at least 12 bytes.
    const htri_t variable = H5Tis_variable_str(type);
    const std::uint64_t size = variable > 0 ? 12 : H5Tget_size(type);
    std::uint64_t need = 0;
    if (__builtin_mul_overflow(count, size, &need)) need = std::numeric_limits<std::uint64_t>::max();
    const hsize_t stored = H5Dget_storage_size(ds.id());
    H5Eclear2(H5E_DEFAULT);
    const std::uint64_t ratio = nfilters > 0 ? kDeflateRatio : 1;
    std::uint64_t limit = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(stored), ratio, &limit) ||
        __builtin_add_overflow(limit, kFillAllowance, &limit))
        limit = std::numeric_limits<std::uint64_t>::max();
    if (need > limit)
        throw IoFailure(what + " " + shape_text(extents) + " needs " + std::to_string(need) + " bytes, more than its " +
                        std::to_string(stored) + " bytes of storage hold");
    // Contiguous and compact storage, once allocated, hold exactly the values.
    if (layout != H5D_CHUNKED && stored != 0 && stored != need && variable <= 0)
        throw IoFailure(what + " " + shape_text(extents) + " needs " + std::to_string(need) + " bytes, but its storage holds " +
                        std::to_string(stored));
}

}  // namespace tavrel::io::h5
