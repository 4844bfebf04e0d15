// A dataset's description and storage checked before any of its values is read: a damaged or crafted
// description must not drive the library into unbounded allocations or reads.
#include <algorithm>
#include <exception>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/interrupt.hpp"
#include "io/h5_checks.hpp"

namespace tavrel::io::h5 {

namespace {

// Values a dataset may yield beyond what its storage holds: unallocated space reads as fill values.
constexpr std::uint64_t kFillAllowance = std::uint64_t{16} << 20;
// The largest ratio of values to stored bytes that deflate can reach (shuffle and Fletcher-32 add none).
constexpr std::uint64_t kDeflateRatio = 1032;

// The chunk index entries whose lookup by coordinates is checked: all of them up to twice this count,
// else this many at either end of the index.
constexpr std::size_t kChunksLookedUp = 64;
// The walk of a chunk index polls for an interrupt after this many entries.
constexpr std::uint64_t kChunksPerPoll = std::uint64_t{1} << 16;

// What the walk of a chunk index knows and finds.
struct ChunkWalk {
    int rank = 0;
    const hsize_t* chunk = nullptr;
    const hsize_t* dims = nullptr;
    std::uint64_t chunk_bytes = 0, file_size = 0;
    bool filtered = false;
    std::uint64_t count = 0;
    bool damaged = false;
    std::exception_ptr stopped;  // what the poll for an interrupt threw
    // Coordinates and sizes of the first entries and of the last ones (a ring).
    std::vector<std::pair<std::vector<hsize_t>, hsize_t>> first, last;
};

int walk_chunk(const hsize_t* offset, unsigned mask, haddr_t addr, hsize_t size, void* data) {
    auto& w = *static_cast<ChunkWalk*>(data);
    // A chunk stored with filters skipped (its mask) must hold at least its values.
    bool sound = size > 0 && (w.filtered || size == w.chunk_bytes) && (mask == 0 || size >= w.chunk_bytes) &&
                 addr != HADDR_UNDEF && addr < w.file_size && size <= w.file_size - addr;
    for (int i = 0; i < w.rank && sound; ++i) sound = offset[i] % w.chunk[i] == 0 && offset[i] < w.dims[i];
    if (!sound) {
        w.damaged = true;
        return H5_ITER_STOP;
    }
    std::pair<std::vector<hsize_t>, hsize_t> entry{std::vector<hsize_t>(offset, offset + w.rank), size};
    if (w.first.size() < kChunksLookedUp) w.first.push_back(std::move(entry));
    else if (w.last.size() < kChunksLookedUp) w.last.push_back(std::move(entry));
    else w.last[(w.count - kChunksLookedUp) % kChunksLookedUp] = std::move(entry);
    if (++w.count % kChunksPerPoll == 0) {
        // An interrupt (or any failure of the poll) must not unwind through the library: it is taken out
        // of the walk and raised again once the library has returned.
        try {
            interrupt::poll();
        } catch (...) {
            w.stopped = std::current_exception();
            return H5_ITER_ERROR;
        }
    }
    return H5_ITER_CONT;
}

// Every stored chunk must start at a multiple of the chunk shape inside the extents, hold at least one
// byte (the chunk's bytes exactly when there are no filters, at least them when filters were skipped) and
// end inside the file: the whole index is walked once. The lookup a read makes must find the entries the
// walk found, with their sizes (a damaged key hides a chunk from the lookup, which then reads fill
// values): checked for the first and last entries.
void check_chunks(const Dataset& ds, int rank, const std::vector<hsize_t>& dims, bool filtered) {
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
    ChunkWalk w;
    w.rank = rank;
    w.chunk = chunk;
    w.dims = dims.data();
    w.chunk_bytes = chunk_bytes;
    w.file_size = file_size;
    w.filtered = filtered;
    const herr_t rc = H5Dchunk_iter(ds.id(), H5P_DEFAULT, walk_chunk, &w);
    if (w.stopped) {
        H5Eclear2(H5E_DEFAULT);
        std::rethrow_exception(w.stopped);
    }
    if (rc < 0 && !w.damaged) fail_reading(ds.id(), "cannot read the chunk index of " + what);
    H5Eclear2(H5E_DEFAULT);
    if (w.damaged) throw IoFailure(what + " has a damaged chunk index");
    for (const auto* entries : {&w.first, &w.last}) {
        for (const auto& [offset, size] : *entries) {
            hsize_t found = 0;
            const bool sound = H5Dget_chunk_storage_size(ds.id(), offset.data(), &found) >= 0 && found == size;
            H5Eclear2(H5E_DEFAULT);
            if (!sound) throw IoFailure(what + " has a damaged chunk index");
        }
    }
}

// The filter pipeline must be one the writers make: each of shuffle, deflate and Fletcher-32 at most
// once, shuffle with the element size of the dataset's type, deflate with a level from 0 to 9. A
// checksum covers a chunk's bytes, not the filters' parameters, so a changed parameter (a shuffle element
// size of 4 for float64 values) would otherwise turn into wrong values without any error; and no filter
// of another kind is ever looked up (the library would look for a plugin).
void check_filters(hid_t dcpl, int nfilters, hid_t type, const std::string& what) {
    bool seen[3] = {false, false, false};
    for (int i = 0; i < nfilters; ++i) {
        unsigned flags = 0, config = 0;
        unsigned values[4] = {};
        std::size_t nvalues = 4;
        const H5Z_filter_t id =
            H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &nvalues, values, 0, nullptr, &config);
        if (id < 0) fail("cannot read the filters of " + what);
        const auto refuse = [&](const std::string& why) {
            throw IoFailure(what + " has a filter pipeline the writers do not make: " + why);
        };
        std::size_t slot = 3;
        if (id == H5Z_FILTER_SHUFFLE) {
            slot = 0;
            if (nvalues != 1 || values[0] != H5Tget_size(type))
                refuse("shuffle for elements of " + (nvalues == 1 ? std::to_string(values[0]) : std::string("no")) +
                       " bytes, not " + std::to_string(H5Tget_size(type)));
        } else if (id == H5Z_FILTER_DEFLATE) {
            slot = 1;
            if (nvalues != 1 || values[0] > 9)
                refuse("deflate level " + (nvalues == 1 ? std::to_string(values[0]) : std::string("missing")) +
                       ", outside 0 to 9");
        } else if (id == H5Z_FILTER_FLETCHER32) {
            slot = 2;
            if (nvalues != 0) refuse("Fletcher-32 with parameters");
        } else {
            refuse("filter " + std::to_string(id));
        }
        if (seen[slot]) refuse("filter " + std::to_string(id) + " twice");
        seen[slot] = true;
    }
}

}  // namespace

void check_storage_place(hid_t id, const std::string& path) {
    const std::string what = "dataset " + quoted(path);
    Handle dcpl = make(H5Dget_create_plist(id), Kind::PropList, "cannot read the layout of " + what);
    const int external = H5Pget_external_count(dcpl.id());
    const H5D_layout_t layout = H5Pget_layout(dcpl.id());
    if (external < 0 || layout < 0) fail("cannot read the layout of " + what);
    if (external > 0) throw IoFailure(what + " has external storage: its values lie in another file, which is not read");
    if (layout == H5D_VIRTUAL) throw IoFailure(what + " is a virtual dataset: its values lie in other datasets, which are not read");
}

// The checks a dataset's description must pass before any of its values is read, so that a damaged
// description cannot drive the library into unbounded allocations: its extents within its maximum
// extents; for chunked storage, a chunk shape of the dataset's rank, every extent at least 1 and within
// the maximum extent, under 4 GiB; a filter pipeline the writers make; and a value count that its
// storage can hold (the stored bytes, times the expansion of its filters, plus a small allowance of fill
// values for unallocated space). The caller holds the lock and has checked the count against the
// machine's memory.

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
    check_filters(dcpl.id(), nfilters, type, what);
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

    if (layout == H5D_CHUNKED) check_chunks(ds, rank, dims, nfilters > 0);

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
