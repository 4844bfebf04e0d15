#include "io/array_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "common/interrupt.hpp"
#include "common/memory.hpp"
#include "io/error.hpp"
#include "io/regular_file.hpp"
#include "io/replace.hpp"

namespace tavrel::io {

// ---- chunk planning ---------------------------------------------------------------------------------

namespace {

constexpr std::uint64_t kDfChunkTarget = 2'097'152;  // 2 MiB of 8-byte elements

// element_size x the product of the extents; none when it does not fit in 64 bits.
std::optional<std::uint64_t> chunk_bytes(const std::vector<std::uint64_t>& extents, std::uint64_t element_size) {
    if (element_size == 0 || std::find(extents.begin(), extents.end(), 0) != extents.end()) return 0;
    std::uint64_t bytes = element_size;
    for (const auto e : extents)
        if (__builtin_mul_overflow(bytes, e, &bytes)) return std::nullopt;
    return bytes;
}

}  // namespace

std::uint64_t chunk_target_bytes(std::uint64_t cache_mb) { return memory::bytes_of(cache_mb, 262'144); }

std::vector<std::uint64_t> halve_chunk_extents(std::span<const std::uint64_t> extents, std::uint64_t element_size,
                                               std::uint64_t target_bytes) {
    std::vector<std::uint64_t> chunk(extents.begin(), extents.end());
    for (;;) {
        const auto bytes = chunk_bytes(chunk, element_size);
        if (bytes && *bytes <= target_bytes) break;
        const auto largest = std::max_element(chunk.begin(), chunk.end());  // the first of equals
        if (largest == chunk.end() || *largest <= 1) break;                  // nothing left to halve
        *largest -= *largest / 2;
    }
    return chunk;
}

DfChunkPlan plan_df_chunks(std::array<std::uint64_t, 3> df_3c, std::array<std::uint64_t, 2> df_2c) {
    DfChunkPlan plan{};
    const auto c3 = halve_chunk_extents(df_3c, 8, kDfChunkTarget);
    const auto c2 = halve_chunk_extents(df_2c, 8, kDfChunkTarget);
    for (std::size_t k = 0; k < 3; ++k) plan.three_center[k] = std::max<std::uint64_t>(c3[k], 16);
    for (std::size_t k = 0; k < 2; ++k) plan.two_center[k] = std::max<std::uint64_t>(c2[k], 64);
    return plan;
}

std::optional<std::vector<std::uint64_t>> clip_chunk(std::span<const std::uint64_t> chunk,
                                                     std::span<const std::uint64_t> extents) {
    if (extents.empty() || chunk.size() != extents.size()) return std::nullopt;
    std::vector<std::uint64_t> out(chunk.size());
    for (std::size_t k = 0; k < chunk.size(); ++k) {
        if (extents[k] == 0) return std::nullopt;
        out[k] = std::clamp<std::uint64_t>(chunk[k], 1, extents[k]);
    }
    return out;
}


// ---- writing ----------------------------------------------------------------------------------------

namespace {

std::string quoted(const std::string& s) { return "`" + s + "`"; }

// Appends the bytes of the file at `path` to `temp`.
void copy_bytes(const std::string& path, ReplacementFile& temp) {
    const RegularFile file(path);
    if (file.error() != 0) throw IoFailure("cannot copy file " + quoted(path) + ": " + os_error_text(file.error()));
    if (file.other_kind() != nullptr)
        throw IoFailure("cannot copy file " + quoted(path) + ": it is a " + file.other_kind() + ", not a regular file");
    const int fd = file.fd();
    std::vector<char> buf(1 << 20);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw IoFailure("cannot copy file " + quoted(path) + ": " + os_error_text(errno));
        }
        if (n == 0) break;
        temp.write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        interrupt::poll();
    }
    // A copy of a file that another program changed meanwhile may mix its versions.
    try {
        check_unchanged(fd, file.version(), path);
    } catch (const IoFailure& e) {
        throw IoFailure("cannot copy file " + quoted(path) + ": " + e.message(), e);
    }
}

// The group part of a dataset path ("a/b" of "a/b/x", "" of "x", "/" of "/x").
std::string parent_of(const std::string& name) {
    const auto slash = name.find_last_of('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return name.substr(0, slash);
}

void put_dataset(const h5::File& file, const ArrayDataset& d) {
    if (h5::exists(file, d.name)) {
        // Only a dataset may be replaced; its link is removed and the dataset made afresh.
        (void)h5::open_dataset(file, d.name);
        h5::Guard g;
        if (H5Ldelete(file.id(), d.name.c_str(), H5P_DEFAULT) < 0) h5::fail("cannot replace dataset " + quoted(d.name));
    }
    const std::string parent = parent_of(d.name);
    if (!parent.empty()) {
        if (h5::exists(file, parent)) (void)h5::open_group(file, parent);  // "`/g/x` is not a group"
        else (void)h5::create_group(file, parent);
    }
    h5::DatasetBuilder builder(h5::Element::Float64, d.extents);
    if (d.chunk) builder.chunk(*d.chunk);
    if (d.deflate) builder.deflate(*d.deflate);
    h5::Dataset ds = builder.create(file, d.name);
    if (d.cache) {
        ds.close();
        ds = h5::open_dataset(file, d.name, d.cache);
    }
    h5::write(ds, d.values, d.extents);
    ds.close();
}

}  // namespace

void write_array_file(const std::string& path, StartFrom start, std::span<const ArrayDataset> datasets,
                      std::span<const RootAttribute> attributes) {
    check_path(path);
    std::optional<ReplacementFile> temp;
    replacement_step("create", path, [&] { temp.emplace(path); });
    struct stat st {};
    const bool copy = start == StartFrom::ExistingFile && ::stat(path.c_str(), &st) == 0;
    if (copy) copy_bytes(path, *temp);

    h5::WriterFile out = copy ? h5::open_for_writing(temp->temp_path(), path, true)
                              : h5::create_for_writing(temp->temp_path(), path, true);
    for (const auto& d : datasets) put_dataset(out.file(), d);
    for (const auto& a : attributes) {
        if (a.count) h5::write_attribute(out.file(), a.name, *a.count);
        else h5::write_string_attribute(out.file(), a.name, a.text);
    }
    out.close();
    replacement_step("replace", path, [&] { temp->commit(); });
}

// ---- reading ----------------------------------------------------------------------------------------

namespace {

// The byte offset of a dataset's elements when they may be mapped (see ArrayData). The caller
// holds the lock.
std::optional<std::uint64_t> mappable_offset(const h5::File& file, const h5::Dataset& ds,
                                             const std::vector<std::uint64_t>& extents, std::uint64_t file_size) {
    std::uint64_t count = 1;
    for (const auto e : extents)
        if (__builtin_mul_overflow(count, e, &count)) return std::nullopt;
    std::uint64_t bytes = 0;
    if (count == 0 || __builtin_mul_overflow(count, std::uint64_t{8}, &bytes)) return std::nullopt;

    // Only a dataset of the opened file itself: its offset means nothing in any other.
    h5::Handle own(H5Iget_file_id(ds.id()), h5::Kind::File);
    unsigned long mine = 0, theirs = 0;
    const bool here = own.valid() && H5Fget_fileno(own.id(), &mine) >= 0 && H5Fget_fileno(file.id(), &theirs) >= 0 &&
                      mine == theirs;
    H5Eclear2(H5E_DEFAULT);
    if (!here) return std::nullopt;

    h5::Handle type(H5Dget_type(ds.id()), h5::Kind::Datatype);
    h5::Handle dcpl(H5Dget_create_plist(ds.id()), h5::Kind::PropList);
    const bool ok = type.valid() && dcpl.valid() && H5Tequal(type.id(), H5T_IEEE_F64LE) > 0 &&
                    H5Pget_layout(dcpl.id()) == H5D_CONTIGUOUS && H5Pget_external_count(dcpl.id()) == 0 &&
                    H5Pget_nfilters(dcpl.id()) == 0 && H5Dget_storage_size(ds.id()) == bytes;
    if (!ok) {
        H5Eclear2(H5E_DEFAULT);
        return std::nullopt;
    }
    const haddr_t offset = H5Dget_offset(ds.id());
    H5Eclear2(H5E_DEFAULT);
    std::uint64_t end = 0;
    if (offset == HADDR_UNDEF || offset % 8 != 0 || __builtin_add_overflow(offset, bytes, &end) || end > file_size)
        return std::nullopt;
    return offset;
}

}  // namespace

namespace {

// The datasets `names` of the open file; with `size` (the length of the file open as the library's
// descriptor), those that may be mapped are located instead of read.
std::vector<ArrayData> read_datasets(const h5::File& file, std::span<const std::string> names,
                                     std::optional<std::uint64_t> size) {
    std::vector<ArrayData> out;
    out.reserve(names.size());
    for (const auto& name : names) {
        const h5::Dataset ds = h5::open_dataset(file, name);
        ArrayData a;
        if (size) {
            a.extents = h5::extents(ds);
            h5::Guard g;
            a.offset = mappable_offset(file, ds, a.extents, *size);
        }
        if (!a.offset) {
            auto data = h5::read_float64(ds);
            a.extents = std::move(data.extents);
            a.values = std::move(data.values);
        }
        out.push_back(std::move(a));
    }
    return out;
}

}  // namespace

ArrayFile read_array_datasets(const std::string& path, std::span<const std::string> names, bool locate) {
    ArrayFile out;
    {
        const h5::File file = h5::open_file(path, h5::Mode::ReadOnly);
        h5::whole_read(file, [&] {
            // The descriptor the library reads through (the reader driver's), kept open for the maps, and
            // the file's length in the version the read noted.
            std::optional<std::uint64_t> size;
            if (locate) {
                out.file = h5::duplicate_descriptor(file);
                if (out.file && file.opened()) size = file.opened()->size;
            }
            out.datasets = read_datasets(file, names, size);
        });
        h5::check_unchanged(file);
    }
    if (std::none_of(out.datasets.begin(), out.datasets.end(), [](const ArrayData& a) { return a.offset.has_value(); }))
        out.file = Descriptor();
    // The kept descriptor shares the library's open file, and with it the shared lock the reader driver
    // took, which the library's close leaves to the closing of the last descriptor: released here, where
    // the read ends, so that the maps do not hold it for their lives (another program's writer would be
    // refused the file as long as an array lives).
    if (out.file) (void)::flock(out.file.get(), LOCK_UN);
    return out;
}

std::vector<ArrayData> read_array_datasets(const Descriptor& file, const std::string& path,
                                           std::span<const std::string> names) {
    const h5::File opened = h5::open_descriptor(file.get(), path);
    std::vector<ArrayData> out =
        h5::whole_read(opened, [&] { return read_datasets(opened, names, std::nullopt); });
    h5::check_unchanged(opened);
    return out;
}

}  // namespace tavrel::io
