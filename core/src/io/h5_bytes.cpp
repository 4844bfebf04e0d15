// The file's own bytes, read by the layer instead of the library where the library's readers trust what
// they find: the descriptor of the file the library opened, and the texts of global heap collections.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "io/h5_checks.hpp"

namespace tavrel::io::h5 {

std::string file_name(hid_t file) {
    std::string name;
    const ssize_t n = H5Fget_name(file, nullptr, 0);
    if (n > 0) {
        name.resize(static_cast<std::size_t>(n) + 1);
        name.resize(H5Fget_name(file, name.data(), name.size()) == n ? static_cast<std::size_t>(n) : 0);
    }
    return name;
}

std::optional<RawFile> raw_file(hid_t obj) {
    Handle file(H5Iget_file_id(obj), Kind::File);
    if (!file.valid()) return std::nullopt;
    Handle fapl(H5Fget_access_plist(file.id()), Kind::PropList);
    Handle fcpl(H5Fget_create_plist(file.id()), Kind::PropList);
    void* handle = nullptr;
    RawFile f;
    hsize_t userblock = 0;
    struct stat st {};
    // A file read through the reader driver is as long as the driver found it at open (the library's
    // file size: the larger of that and the allocated end, which the open refused beyond it); one open
    // for writing (the sec2 driver) as long as it is now.
    hsize_t opened = 0;
    f.name = file_name(file.id());
    const bool ok = fapl.valid() && fcpl.valid() && descriptor_driver(fapl.id()) &&
                    H5Fget_vfd_handle(file.id(), H5P_DEFAULT, &handle) >= 0 && handle != nullptr &&
                    H5Pget_userblock(fcpl.id(), &userblock) >= 0 &&
                    H5Pget_sizes(fcpl.id(), &f.sizeof_addr, &f.sizeof_size) >= 0 &&
                    ::fstat(*static_cast<int*>(handle), &st) == 0 &&
                    (!reader_driver(fapl.id()) || H5Fget_filesize(file.id(), &opened) >= 0);
    H5Eclear2(H5E_DEFAULT);
    if (!ok || f.sizeof_addr < 2 || f.sizeof_addr > 8 || f.sizeof_size < 2 || f.sizeof_size > 8) return std::nullopt;
    f.fd = *static_cast<int*>(handle);
    f.size = reader_driver(fapl.id()) ? static_cast<std::uint64_t>(opened) : static_cast<std::uint64_t>(st.st_size);
    f.base = userblock;
    return f;
}

std::uint64_t little_endian(const unsigned char* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t k = n; k-- > 0;) v = (v << 8) | p[k];
    return v;
}

bool read_at(const RawFile& f, std::uint64_t offset, void* out, std::size_t n) {
    auto* p = static_cast<unsigned char*>(out);
    while (n > 0) {
        const ssize_t r = ::pread(f.fd, p, n, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0 && offset < f.size) throw IoFailure(truncated_text(f.name, offset, f.size));
        if (r <= 0) return false;
        if (read_seams::copied != nullptr) read_seams::copied(f.fd, offset, p, static_cast<std::size_t>(r));
        p += r, offset += static_cast<std::uint64_t>(r), n -= static_cast<std::size_t>(r);
    }
    return true;
}

// The text of one stored reference (length, global heap collection address, object index), read from
// the collection's bytes with every size checked against the collection and the file: a damaged heap
// gives a failure, never an endless walk (a collection holds at most 65,535 objects).
std::string stored_text(const RawFile& f, const unsigned char* ref, const std::string& what) {
    const std::uint64_t length = little_endian(ref, 4);
    const std::uint64_t addr = little_endian(ref + 4, f.sizeof_addr);
    const std::uint64_t index = little_endian(ref + 4 + f.sizeof_addr, 4);
    if (addr == 0 || length == 0) return {};
    const auto damaged = [&](const std::string& why) {
        return IoFailure("cannot read " + what + ": its global heap collection at " + std::to_string(addr) + " " + why);
    };
    // A file shortened while it is read fails naming it, under the text's name.
    const auto read = [&](std::uint64_t offset, void* out, std::size_t n) {
        try {
            return read_at(f, offset, out, n);
        } catch (const IoFailure& e) {
            throw IoFailure("cannot read " + what + ": " + e.message(), e);
        }
    };
    std::uint64_t start = 0, end = 0;
    if (__builtin_add_overflow(f.base, addr, &start) || start >= f.size) throw damaged("lies beyond the end of the file");
    unsigned char head[16] = {};
    const std::size_t head_size = 8 + f.sizeof_size;
    if (!read(start, head, head_size) || std::memcmp(head, "GCOL", 4) != 0 || head[4] != 1)
        throw damaged("is not a heap collection");
    const std::uint64_t size = little_endian(head + 8, f.sizeof_size);
    if (size < head_size || __builtin_add_overflow(start, size, &end) || end > f.size)
        throw damaged("has a size outside the file");
    const std::size_t object_head = 8 + f.sizeof_size;
    std::uint64_t at = head_size;
    for (unsigned step = 0; step <= 65536 && at + object_head <= size; ++step) {
        unsigned char h[16] = {};
        if (!read(start + at, h, object_head)) throw damaged("cannot be read");
        const std::uint64_t id = little_endian(h, 2);
        const std::uint64_t osize = little_endian(h + 8, f.sizeof_size);
        if (id == 0) break;  // free space: the rest of the collection
        if (osize > size - at - object_head) throw damaged("holds an object larger than itself");
        if (id == index) {
            if (osize < length) throw damaged("holds a text shorter than its reference says");
            std::string text(length, '\0');
            if (!read(start + at + object_head, text.data(), length)) throw damaged("cannot be read");
            return text_before_nul(text.data(), text.size(), what);
        }
        const std::uint64_t padded = (osize + 7) / 8 * 8;
        at += object_head + padded;
    }
    throw damaged("does not hold object " + std::to_string(index));
}

std::string text_before_nul(const char* p, std::size_t n, const std::string& what) {
    const std::size_t length = ::strnlen(p, n);
    for (std::size_t k = length; k < n; ++k)
        if (p[k] != '\0') throw IoFailure(what + " holds a text with a NUL character inside it");
    return std::string(p, length);
}

}  // namespace tavrel::io::h5
