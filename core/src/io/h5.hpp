// The one way into the HDF5 library: typed handles that close themselves, one process-wide re-entrant
// lock around every call into the library (the serial library is not thread-safe), and a small set of
// typed operations on files, groups, datasets and attributes. Every failure is an IoFailure whose text
// names the object ("dataset `/a/x` not found", "cannot open file `p`: No such file or directory"). When
// the library or the system gave a reason, the text ends in ": " + reason and the failure's cause holds
// the reason alone (the innermost description of the library's error stack, cut to the system's error
// text or to its first line).
//
// - The library is initialised on the first use of this layer in the process: its exit-time clean-up is
//   disabled (the process may end while handles are still alive in static objects) and its automatic
//   printing of error stacks is switched off; the layer reads the innermost error description itself.
// - Every function here takes the lock itself. Code that calls the HDF5 library directly (through
//   `Handle::id()`) must hold a `Guard` from `lock()` for the whole call.
// - Lock order: the per-file lock registry's mutex, then a per-file lock, then this layer's lock. Nothing
//   else is acquired while this lock is held, except the interpreter lock when a signal handler runs at an
//   interrupt check; no thread waits for this lock while it holds the interpreter lock.
// - One file, one open mode: HDF5 refuses to open a file again in a mode that conflicts with an open
//   handle of the same file in this process (read-only and read-write, or create over an open file); the
//   layer refuses it too for files open for reading, which the library reads through another driver
//   ("cannot create file `p`: it is open in this process").
//   Writers therefore go through `Replacement`, which writes a temporary file beside the target and
//   renames it into place, so readers of the old file are never in the way.
// - h5py carries its own copy of the library; the two copies do not share handles or this lock, and the
//   operating system's file locks keep them from writing one file at the same time.
#pragma once

#include <hdf5.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/array.hpp"
#include "io/regular_file.hpp"
#include "io/replace.hpp"

namespace tavrel::io::h5 {

// ---- the lock -------------------------------------------------------------------------------------

// Holds the process-wide lock; the same thread may take it again while holding it. A thread that finds it
// held by another waits through `interrupt::blocking_wait`, with the interpreter lock released.
class Guard {
public:
    Guard();
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    std::unique_lock<std::recursive_mutex> hold_;
};

// Takes the lock (initialising the library on the first call in the process).
[[nodiscard]] Guard lock();

// The interrupt check (Ctrl-C) between the steps of a long read or write: `interrupt::poll()`, which may
// throw `interrupt::Interrupted`. It may run with the lock held: the signal handler it runs may let another
// thread in, and a thread that finds the lock taken waits for it with the interpreter lock released (see
// `Guard`), so the holder always gets back to work.
void poll_interrupt();

// ---- handles --------------------------------------------------------------------------------------

enum class Kind { File, Group, Dataset, Dataspace, Datatype, Attribute, PropList };

// Owns one HDF5 identifier and closes it on destruction (under the lock; a failure to close is ignored
// there, `close()` reports it). Move-only.
class Handle {
public:
    Handle() = default;
    Handle(hid_t id, Kind kind) noexcept : id_(id), kind_(kind) {}
    ~Handle();
    Handle(Handle&& other) noexcept;
    Handle& operator=(Handle&& other) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    hid_t id() const noexcept { return id_; }
    bool valid() const noexcept { return id_ >= 0; }
    Kind kind() const noexcept { return kind_; }
    // Closes now; IoFailure when the library refuses.
    void close();
    // Gives the identifier up without closing it.
    hid_t release() noexcept { return std::exchange(id_, H5I_INVALID_HID); }

private:
    hid_t id_ = H5I_INVALID_HID;
    Kind kind_ = Kind::PropList;
};

// A file, group or dataset, with its path for messages ("/" for a file's root, "/a/b" below it).
class Object : public Handle {
public:
    Object() = default;
    Object(hid_t id, Kind kind, std::string path) noexcept : Handle(id, kind), path_(std::move(path)) {}
    const std::string& path() const noexcept { return path_; }

private:
    std::string path_;
};

// Where groups, datasets and attributes live: a file (its root group) or a group.
class Location : public Object {
public:
    using Object::Object;
};

class File : public Location {
public:
    File() = default;
    File(hid_t id, std::string filename) noexcept : Location(id, Kind::File, "/"), filename_(std::move(filename)) {}
    // A file opened for reading, with its version when the layer opened it (see `check_unchanged`).
    File(hid_t id, std::string filename, FileVersion opened) noexcept
        : Location(id, Kind::File, "/"), filename_(std::move(filename)), opened_(opened) {}
    const std::string& filename() const noexcept { return filename_; }
    const std::optional<FileVersion>& opened() const noexcept { return opened_; }

private:
    std::string filename_;
    std::optional<FileVersion> opened_;
};

class Group : public Location {
public:
    using Location::Location;
};

class Dataset : public Object {
public:
    using Object::Object;
};

// ---- files ----------------------------------------------------------------------------------------

enum class Mode { ReadOnly, ReadWrite };

// Creates the file at `path`, truncating an existing one ("cannot create file `p`: <reason>").
File create_file(const std::string& path);
// Opens an existing file ("cannot open file `p`: <reason>"). Read-only, only a regular file is opened
// ("cannot open file `p`: it is a FIFO, not a regular file", checked on the open descriptor, which the
// library then reads through the layer's reader driver, never opening a name: a file renamed over while
// it is opened is read whole, as it was), and the groups of a file in the original format are first
// checked from its bytes ("cannot open file `p`: its local heap at 680 has a data size larger than the
// file"), since the library trusts a damaged heap's sizes.
File open_file(const std::string& path, Mode mode);
// Opens for reading, as `open_file` does, the file open as the descriptor `fd` (the caller keeps it;
// the library reads a duplicate), `path` naming it in messages: no name is looked up, so this is the
// very file the descriptor holds, whatever the path names by now.
File open_descriptor(int fd, const std::string& path);
// The status (`fstat`) of the descriptor the library reads `file` through; false when the file is not
// read through a POSIX descriptor (the reader driver, the library's sec2 driver).
bool descriptor_status(const File& file, struct stat& st);
// A new descriptor (close-on-exec) of the file the library reads `file` through, which stays open after
// the file is closed; none when the file is not read through a POSIX descriptor.
Descriptor duplicate_descriptor(const File& file);
// Ends a whole read of a file opened for reading: the descriptor the library reads must still have the
// length and modification time the file had when `open_file` or `open_descriptor` opened it, else
// IoFailure "file `p` was changed while it was read: ..." (`io::check_unchanged`; shorter:
// "file `p` was truncated while it was read: ..."). Another program that truncates a file in place and
// writes it back can have the system clear the end of a page while a read copies it: the read comes
// back whole but holds zeros, which only this comparison sees. Nothing for a file opened for writing.
void check_unchanged(const File& file);

// Reports the exception in flight (call it from a `catch (...)`) of a step of a whole read of `file`,
// after its open: an IoFailure becomes `io::read_failure`'s (the file's change since the open, caused
// by the failure, when the file has changed; else the failure naming the file); a request beyond the
// machine's memory (`memory::TooLarge`, `std::bad_alloc`) in a file that has changed becomes the change,
// since its sizes may be read half from one version; anything else (an interrupt) goes on as it is.
[[noreturn]] void fail_whole_read(const File& file);

// Runs `steps`, the steps of a whole read of the open `file`, reporting their failure through
// `fail_whole_read`: a step that fails because another program changes the file under it (an object
// that looks absent or damaged, a shape that mixes two versions) says so, and every failure names the
// file. The caller ends the read with `check_unchanged`.
template <class F>
decltype(auto) whole_read(const File& file, F&& steps) {
    try {
        return std::forward<F>(steps)();
    } catch (...) {
        fail_whole_read(file);
    }
}
// Writes the file's buffers to storage ("cannot flush file `p`: <reason>").
void flush(const File& file);

// A file written through the layer's writer driver: the system's POSIX I/O, except that after the first
// failed write (reported as the library reports it: "...: No space left on device") nothing more is
// written and later writes succeed, and that a write that fails while the file closes is only
// remembered. So closing never fails on I/O and releases everything the file held (the library keeps
// a file's identifier when its close fails, and the file stays open in the process). The writer's
// temporary file is removed afterwards anyway.
struct WriteState {
    int error = 0;       // the system's error number of the first failed write or truncation
    bool quiet = false;  // set before the file closes: failures are only remembered
};

class WriterFile {
public:
    WriterFile();
    ~WriterFile();  // closes the file quietly when `close` did not
    WriterFile(WriterFile&&) noexcept = default;
    WriterFile& operator=(WriterFile&&) noexcept = default;

    File& file() noexcept { return file_; }
    WriteState* state() noexcept { return state_.get(); }
    // Flushes and closes the file: every other object of it must be closed ("cannot commit file `p`: 1
    // of its objects are still open", counting only this file's objects), and no write may have failed
    // ("cannot commit file `p`: <system's text>").
    void close();

private:
    std::unique_ptr<WriteState> state_;  // before file_: it outlives the file's close
    File file_;
};

// Creates (truncating) or opens for writing the file at `path` through the writer driver, every object
// on an 8-byte boundary when `aligned`; `shown` is the name in messages ("cannot create file `shown`:
// <reason>", "cannot open file `shown`: <reason>").
WriterFile create_for_writing(const std::string& path, const std::string& shown, bool aligned = false);
WriterFile open_for_writing(const std::string& path, const std::string& shown, bool aligned = false);

// A new file that replaces `target` whole: the HDF5 file is created in a temporary file beside the
// target (beside the file a symbolic link leads to), through the writer driver ("cannot create file
// `target`: <reason>", the reason from ReplacementFile or the library; a target that is no regular file
// is ReplacementFile's NotRegularTarget, which names it); `commit()` closes it
// (`WriterFile::close`) and renames it over the target, checking for an interrupt before the rename
// (`ReplacementFile::commit`; the caller holds no Guard). Without a commit (a failure, an exception, an
// interrupt) the file is closed quietly, the temporary file removed and the target stays as it was.
class Replacement {
public:
    explicit Replacement(const std::string& target);
    File& file() noexcept { return out_.file(); }
    const std::string& target() const noexcept { return temp_.target(); }
    void commit();

private:
    ReplacementFile temp_;
    WriterFile out_;  // closed before the temporary file is removed
};

// ---- groups and paths -----------------------------------------------------------------------------

// Whether every link along `path` (relative to `loc`, components separated by "/") exists. A missing link,
// or a path through an object that is not a group, counts as absent. A link that exists must lead to an
// object of this file: an external link ("`/a/b` is an external link: its values lie in another file,
// which is not read"; the other file is never opened), a soft link that leads nowhere and a link of a
// user-defined kind are IoFailures, and so is a lookup the library fails inside a group (a damaged link
// table or object header: "cannot look up `/a/b`: <reason>"), never an absence. "" and "." name `loc`
// itself.
bool exists(const Location& loc, std::string_view path);
// Creates the group `path`, with any missing groups along the way ("cannot create group `/a/b`: ...").
Group create_group(const Location& loc, std::string_view path);
// Opens the group `path` ("group `/a/b` not found", "`/a/b` is not a group").
Group open_group(const Location& loc, std::string_view path);

// ---- attributes (on a file's root, a group or a dataset) -------------------------------------------
// Writing an attribute replaces an existing attribute of the same name.

bool has_attribute(const Object& obj, std::string_view name);

// A scalar attribute holding a variable-length UTF-8 string. A text holding a NUL character is refused
// with "string error: variable length string with internal null" before anything is created.
void write_string_attribute(const Object& obj, std::string_view name, std::string_view text);
// The text of a scalar string attribute (variable-length or fixed-length, any character set), up to its
// first NUL byte ("attribute `name` of `/g` not found", "... is not a string", "... is not scalar"; a
// text with a NUL inside it, a byte other than NUL after one: "... holds a text with a NUL character
// inside it"). A variable-length text is looked up in the file's global heap by this layer (files read through the
// POSIX driver), every size checked: "cannot read attribute `a` of `/g`: its global heap collection at
// 5128 does not hold object 5".
std::string read_string_attribute(const Object& obj, std::string_view name);

// Scalar numeric attributes, stored as little-endian int32, uint64 or IEEE float64.
void write_attribute(const Object& obj, std::string_view name, std::int32_t value);
void write_attribute(const Object& obj, std::string_view name, std::uint64_t value);
void write_attribute(const Object& obj, std::string_view name, double value);
// One-dimensional numeric attributes of extent [values.size()].
void write_attribute(const Object& obj, std::string_view name, std::span<const std::int32_t> values);
void write_attribute(const Object& obj, std::string_view name, std::span<const std::uint64_t> values);
void write_attribute(const Object& obj, std::string_view name, std::span<const double> values);

// Numeric attributes read back: the scalar forms require a scalar attribute, the list forms a scalar or
// one-dimensional one. Integer reads accept integer types only and refuse a value out of range; float64
// reads accept integer and float types.
std::int32_t read_int32_attribute(const Object& obj, std::string_view name);
std::uint64_t read_uint64_attribute(const Object& obj, std::string_view name);
double read_float64_attribute(const Object& obj, std::string_view name);
std::vector<std::int32_t> read_int32_list_attribute(const Object& obj, std::string_view name);
std::vector<std::uint64_t> read_uint64_list_attribute(const Object& obj, std::string_view name);
std::vector<double> read_float64_list_attribute(const Object& obj, std::string_view name);

// ---- datasets -------------------------------------------------------------------------------------

enum class Element { Int32, UInt64, Float64, String };

struct Filter {
    enum class Type { Shuffle, Deflate, Fletcher32 };
    Type type;
    unsigned level = 0;  // deflate level, 0 to 9
};

// The description of a new dataset: element type, extents (none: a scalar dataset; every maximum extent
// equals the extent), and optionally chunked storage with filters applied in the order added. Without a
// chunk shape the layout is contiguous and filters are refused. A chunk shape must have one extent per
// dimension, each at least 1 and at most the data's extent ("chunk shape [0, 3] of dataset `x` ...").
// "[2, 3]": extents as the messages show them.
std::string shape_text(std::span<const std::uint64_t> shape);

// Throws IoFailure `what` followed by the library's reason for its last failure (when it gives one, also
// kept as the cause) and clears the library's error stack. The caller holds the lock.
[[noreturn]] void fail(const std::string& what);

class DatasetBuilder {
public:
    DatasetBuilder(Element element, std::vector<std::uint64_t> extents);
    DatasetBuilder& chunk(std::vector<std::uint64_t> shape);
    DatasetBuilder& shuffle();
    DatasetBuilder& deflate(unsigned level);
    DatasetBuilder& fletcher32();

    Element element() const noexcept { return element_; }
    const std::vector<std::uint64_t>& extents() const noexcept { return extents_; }
    const std::optional<std::vector<std::uint64_t>>& chunk_shape() const noexcept { return chunk_; }
    const std::vector<Filter>& filters() const noexcept { return filters_; }

    // The checks `create` makes, and, when `count` is given, that `count` values fill the extents, with
    // the texts of `create` and `write` for the dataset at `path`; no file is needed, so a writer can run
    // them before it touches one.
    void check(const std::string& path, std::optional<std::uint64_t> count = std::nullopt) const;
    // Creates the dataset `name` in `loc` (empty until written): "cannot create dataset `/g/x`: ...".
    Dataset create(const Location& loc, std::string_view name) const;

private:
    Element element_;
    std::vector<std::uint64_t> extents_;
    std::optional<std::vector<std::uint64_t>> chunk_;
    std::vector<Filter> filters_;
};

// Writes the whole dataset from a contiguous row-major buffer, in hyperslabs of whole chunks (of rows for
// contiguous storage) of about 4 MiB with an interrupt check (`poll_interrupt`) between them, so the
// caller must not hold a Guard across the call; a dataset of 4 MiB or less (counted in whole chunks) is
// written in one call, and a chunked dataset's cached chunks are flushed after every hyperslab, so a
// large chunk cache cannot defer the filters' work to the closing of the dataset. Reads and writes share
// the hyperslab plan (`plan_boxes`). The buffer's element type
// must be the dataset's ("dataset `x` holds float64, not int32"); its length must be the product of the
// extents ("length mismatch writing dataset `x`: the dataset holds 6 elements, the data 4"). Texts are
// written as variable-length UTF-8 strings and must not hold a NUL character.
void write(const Dataset& ds, std::span<const std::int32_t> values);
void write(const Dataset& ds, std::span<const std::uint64_t> values);
void write(const Dataset& ds, std::span<const double> values);
void write(const Dataset& ds, std::span<const std::string> values);
// The same with the data's own shape, which must equal the dataset's
// ("shape mismatch writing dataset `x`: the dataset is [3], the data [2]").
void write(const Dataset& ds, std::span<const std::int32_t> values, std::span<const std::uint64_t> shape);
void write(const Dataset& ds, std::span<const std::uint64_t> values, std::span<const std::uint64_t> shape);
void write(const Dataset& ds, std::span<const double> values, std::span<const std::uint64_t> shape);

// Chunk cache of a dataset opened for reading: hash slots, bytes, preemption weight (0 to 1).
struct ChunkCache {
    std::size_t slots;
    std::size_t bytes;
    double w0 = 0.75;
};

// Opens the dataset `path` ("dataset `/g/x` not found", "`/g/x` is not a dataset") with the chunk cache
// `cache`, or else 521 slots and 8 MiB (the default of the library's 2.0 series) whatever the file access
// settings say, made room for one chunk (up to 64 MiB) when a chunk is larger, so that a read takes each
// chunk whole. A
// dataset whose values lie outside this file (external storage, a virtual dataset) is refused ("dataset
// `/g/x` has external storage: its values lie in another file, which is not read").
Dataset open_dataset(const Location& loc, std::string_view path, std::optional<ChunkCache> cache = std::nullopt);
// The dataset's extents: none for a scalar dataset ("dataset `x` has no extent" for a null dataspace).
std::vector<std::uint64_t> extents(const Dataset& ds);

// The values of a whole dataset: float64 values, whose reads may be of gigabytes, in a vector that the
// read fills whole without zeroing it first (every value is written by the read or the read fails); the
// others in a std::vector.
template <class T>
using Values = std::conditional_t<std::is_same_v<T, double>, UninitVector<double>, std::vector<T>>;

// A whole dataset in row-major order with its extents (none for a scalar, holding one value).
template <class T>
struct Data {
    std::vector<std::uint64_t> extents;
    Values<T> values;
};

// Readers of a whole dataset (read in boxes of whole chunks, with checks for an interrupt between them).
// Type checks as for attributes; the string reader accepts variable-length and fixed-length strings (each
// text up to its first NUL byte; a NUL inside a text is refused). A dataset larger than this machine's
// memory is refused before anything is allocated, and so is a dataset whose description is damaged:
// extents beyond its maximum extents, a chunk shape of another rank or beyond the maximum extents or
// 4 GiB, a damaged chunk index, more values than its storage can hold, or a number type whose bit fields
// do not fit ("dataset `/x` [16187394] exceeds its maximum extents [7]"). A file that another program
// shortens while it is read fails the read ("cannot read dataset `/x`: file `p` was truncated while it
// was read: ..."), where reading on would return zeros that the file never held.
Data<std::int32_t> read_int32(const Dataset& ds);
Data<std::uint64_t> read_uint64(const Dataset& ds);
Data<double> read_float64(const Dataset& ds);
Data<std::string> read_strings(const Dataset& ds);

// Readers of a scalar dataset (a dataset of any other rank: "dataset `x` is not scalar").
std::int32_t read_int32_scalar(const Location& loc, std::string_view path);
std::uint64_t read_uint64_scalar(const Location& loc, std::string_view path);
double read_float64_scalar(const Location& loc, std::string_view path);

// Convenience: creates a scalar dataset of `value`'s type and writes it.
void write_scalar(const Location& loc, std::string_view name, std::int32_t value);
void write_scalar(const Location& loc, std::string_view name, std::uint64_t value);
void write_scalar(const Location& loc, std::string_view name, double value);

// The dataset's chunk shape (none when it is not chunked) and its filters in pipeline order.
std::optional<std::vector<std::uint64_t>> chunk_shape(const Dataset& ds);
std::vector<Filter> filters(const Dataset& ds);

// ---- errors ---------------------------------------------------------------------------------------

// The innermost description on the calling thread's HDF5 error stack ("" when it is empty). The caller
// holds the lock.
std::string error_description();

}  // namespace tavrel::io::h5
