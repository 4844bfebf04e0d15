// The checks of untrusted files, apart from the typed read and write layer of h5.hpp: an HDF5 file is
// input that users download and exchange, so nothing in it is trusted before it is checked. Four rooms:
//
// - h5_bytes.cpp: the file's own bytes read by the layer (the file the library opened, its size and
//   address widths) and the variable-length texts looked up in its global heap collections.
// - h5_structure.cpp: the walk of the file's structures when it is opened for reading (groups, local
//   heaps, symbol nodes, object headers and chunk indexes of the original format), before the library
//   decodes them.
// - h5_storage.cpp: the checks of a dataset's description and storage before any of its values is read.
// - h5_reader.cpp: the driver through which the library reads the file the layer opened and checked.
//
// Internal to the layer: callers use h5.hpp. Every function that takes a library object expects the
// caller to hold the layer's lock.
#pragma once

#include <hdf5.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "io/error.hpp"
#include "io/h5.hpp"

namespace tavrel::io::h5 {

inline std::string quoted(const std::string& s) { return "`" + s + "`"; }
inline std::string dataset_what(const Dataset& ds) { return "dataset " + quoted(ds.path()); }

// A handle of `kind` owning `id`; `fail(what)` when the library refused (a negative identifier).
inline Handle make(hid_t id, Kind kind, const std::string& what) {
    if (id < 0) fail(what);
    return Handle(id, kind);
}

// ---- the file's bytes (h5_bytes.cpp) ------------------------------------------------------------------

// The file an object lives in, as the library reads it: its descriptor (POSIX driver only), its length
// when it was opened, base address, the byte widths of its addresses and lengths, and its name.
struct RawFile {
    int fd = -1;
    std::uint64_t size = 0, base = 0;
    std::size_t sizeof_addr = 8, sizeof_size = 8;
    std::string name;
};

// The name the library was given for the open file `file` ("" when it gives none). The caller holds the
// lock.
std::string file_name(hid_t file);
// The file of the library object `obj`; nullopt when it is not read through the POSIX driver.
std::optional<RawFile> raw_file(hid_t obj);
// `n` bytes at `p` as a little-endian number (n at most 8).
std::uint64_t little_endian(const unsigned char* p, std::size_t n);
// Reads exactly `n` bytes at `offset`; false when they reach past the file's length or the system
// refuses. A file that ends before that length was shortened while it was read: IoFailure
// `truncated_text` (regular_file.hpp).
bool read_at(const RawFile& f, std::uint64_t offset, void* out, std::size_t n);
// The text of one stored reference (length, global heap collection address, object index), read from
// the collection's bytes with every size checked; `what` names the attribute or dataset in failures.
std::string stored_text(const RawFile& f, const unsigned char* ref, const std::string& what);

// `fail` for a read of a file opened for reading, `obj` one of its objects: where the library's reason
// does not name the file (a filter that failed, a damaged structure the library found, the system's
// refusal), the failure's cause does ("cannot read file `p`: filter returned failure during read"), as
// the failures of opening it do. The caller holds the lock.
[[noreturn]] void fail_reading(hid_t obj, const std::string& what);

// ---- the reader driver (h5_reader.cpp) ----------------------------------------------------------------

// The reason of a read refused because another program holds the file's lock for writing.
inline constexpr const char* kLockedByWriter = "it is locked by a program that has it open for writing";

// A file access property list whose driver reads the open descriptor `fd` (a duplicate of it, taken when
// the library opens the file), `size` bytes long (the length of the version the read noted): the library
// then reads the very file the layer checked and never opens or resolves a name. `what` words a failure.
Handle reader_access(int fd, std::uint64_t size, const std::string& what);
// Whether a file opened with the access property list `fapl` is read through a POSIX descriptor that
// `H5Fget_vfd_handle` gives: the library's sec2 driver or the reader driver.
bool descriptor_driver(hid_t fapl);
// Whether a file opened with the access property list `fapl` is read through the reader driver.
bool reader_driver(hid_t fapl);

// A stored text: its bytes up to the first NUL byte. NUL bytes after the text are padding; any other byte
// after a NUL means a NUL inside the text, which no reader would see: IoFailure "<what> holds a text with
// a NUL character inside it".
std::string text_before_nul(const char* p, std::size_t n, const std::string& what);

// ---- the structure walk at open (h5_structure.cpp) ------------------------------------------------------

// Checks the groups and object headers in the original format of the regular file open as `fd` (`size`
// bytes), named `path` in failures, from its bytes ("cannot open file `p`: its local heap at 680 has a
// data size larger than the file"); a file that ends inside its superblock, of any version (or inside the
// signature that begins it), is "cannot open file `p`: its superblock is cut short". Groups may nest to any
// depth: the walk keeps its own list of what is left to visit, and refuses a file with more than 100,000
// structures to visit.
void check_group_heaps(int fd, std::uint64_t size, const std::string& path);

// ---- a dataset before its values are read (h5_storage.cpp) ---------------------------------------------

// The dataset `id` (its path `path`) must keep its values in this file: external storage ("dataset `/x`
// has external storage: its values lie in another file, which is not read") and virtual datasets are
// refused before anything of them is read, and the files they name are never opened.
void check_storage_place(hid_t id, const std::string& path);

// The checks a dataset's description must pass before any of its values is read (see h5_storage.cpp).
// The caller has checked `count` values of `type` against the machine's memory.
void check_before_read(const Dataset& ds, hid_t type, std::span<const std::uint64_t> extents, std::uint64_t count);

}  // namespace tavrel::io::h5
