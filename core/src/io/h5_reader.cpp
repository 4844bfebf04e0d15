// The reader driver of files opened for reading (`open_file`, read-only): the library reads the
// descriptor that the layer opened and checked (a duplicate of it), never a file it opens by name. So
// whatever the path names by the time the library opens the file (the file renamed over by a writer, a
// FIFO swapped in), the library reads the checked file, and a file that is replaced while it is being
// opened is read whole, as it was. The library's sec2 driver opens a name; given the descriptor's name
// under /proc it then resolves that link, which fails once the file has been renamed over (its target
// ends in " (deleted)"). This driver declares no POSIX-compatible handle, so the library never looks the
// name up; reads are the sec2 driver's (`posix::read_some`), and `H5Fget_vfd_handle` gives the descriptor.
//
// The driver is given the file's length with its descriptor: the length of the version the layer noted
// (`settled_status`), which its walk of the file's structures was given too. A read that finds the file
// ending before that length means that another program shortened the file while it was being read
// (truncated in place): it fails, naming the file, where the sec2 driver would hand the library zeros
// that were never written. Past that length, reads are filled with zeros as the library expects.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "io/h5_checks.hpp"
#include "io/h5_posix.hpp"

namespace tavrel::io::h5 {

namespace {

// The driver's class value, in the range the library leaves to drivers of applications (256 and above);
// the writer driver has 611.
constexpr H5FD_class_value_t kReaderValue = 612;
static_assert(kReaderValue >= H5_VFD_RESERVED && kReaderValue <= H5_VFD_MAX);

struct ReaderFile {
    H5FD_t pub;  // first: the library sees the file as this
    int fd = -1;
    haddr_t eoa = 0;
    haddr_t eof = 0;  // the file's length in the version the layer noted
    dev_t device = 0;
    ino_t inode = 0;
    std::string name;  // the path the layer opened, for messages
};

ReaderFile* of(H5FD_t* f) { return reinterpret_cast<ReaderFile*>(f); }
const ReaderFile* of(const H5FD_t* f) { return reinterpret_cast<const ReaderFile*>(f); }

// The driver information of a file access property list: the checked descriptor and its length.
struct ReaderInfo {
    int fd = -1;
    std::uint64_t size = 0;
};

void* fapl_copy(const void* info) { return new (std::nothrow) ReaderInfo(*static_cast<const ReaderInfo*>(info)); }
herr_t fapl_free(void* info) {
    delete static_cast<ReaderInfo*>(info);
    return 0;
}

H5FD_t* reader_open(const char* name, unsigned flags, hid_t fapl, haddr_t maxaddr) {
    if (name == nullptr || *name == '\0' || maxaddr == 0 || maxaddr == HADDR_UNDEF) {
        posix::push(H5E_BADVALUE, "invalid file name or address limit");
        return nullptr;
    }
    if (flags & (H5F_ACC_RDWR | H5F_ACC_CREAT | H5F_ACC_TRUNC | H5F_ACC_EXCL)) {
        posix::push(H5E_BADVALUE, "the reader driver opens files for reading only");
        return nullptr;
    }
    const auto* info = static_cast<const ReaderInfo*>(H5Pget_driver_info(fapl));
    if (info == nullptr || info->fd < 0) {
        posix::push(H5E_BADVALUE, "the reader driver has no descriptor");
        return nullptr;
    }
    const int fd = ::fcntl(info->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        posix::push_errno(H5E_CANTOPENFILE, "unable to open file", errno);
        return nullptr;
    }
    struct stat st {};  // the file's identity, by which the library tells open files apart
    if (::fstat(fd, &st) != 0) {
        posix::push_errno(H5E_BADFILE, "unable to fstat file", errno);
        ::close(fd);
        return nullptr;
    }
    ReaderFile* f = nullptr;
    try {
        f = new ReaderFile();
        f->name = name;
    } catch (...) {
        delete f;
        ::close(fd);
        posix::push(H5E_CANTALLOC, "unable to allocate file struct");
        return nullptr;
    }
    f->fd = fd;
    f->eof = static_cast<haddr_t>(info->size);
    f->device = st.st_dev;
    f->inode = st.st_ino;
    return &f->pub;
}

herr_t reader_close(H5FD_t* file) {
    ReaderFile* f = of(file);
    ::close(f->fd);
    delete f;
    return 0;
}

int reader_cmp(const H5FD_t* a, const H5FD_t* b) {
    const ReaderFile* x = of(a);
    const ReaderFile* y = of(b);
    if (x->device != y->device) return x->device < y->device ? -1 : 1;
    if (x->inode != y->inode) return x->inode < y->inode ? -1 : 1;
    return 0;
}

// The sec2 driver's features but the POSIX-compatible handle: with it, the library would resolve the
// file's name (lstat, realpath) when it opens the file.
herr_t reader_query(const H5FD_t*, unsigned long* flags) {
    if (flags != nullptr)
        *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_ACCUMULATE_METADATA | H5FD_FEAT_DATA_SIEVE |
                 H5FD_FEAT_AGGREGATE_SMALLDATA;
    return 0;
}

haddr_t reader_get_eoa(const H5FD_t* file, H5FD_mem_t) { return of(file)->eoa; }

herr_t reader_set_eoa(H5FD_t* file, H5FD_mem_t, haddr_t addr) {
    if (addr > posix::kMaxAddr) {
        posix::push(H5E_OVERFLOW, "address overflow");
        return -1;
    }
    of(file)->eoa = addr;
    return 0;
}

haddr_t reader_get_eof(const H5FD_t* file, H5FD_mem_t) { return of(file)->eof; }

herr_t reader_get_handle(H5FD_t* file, hid_t, void** handle) {
    if (handle == nullptr) {
        posix::push(H5E_BADVALUE, "file handle not valid");
        return -1;
    }
    *handle = &of(file)->fd;
    return 0;
}

herr_t reader_read(H5FD_t* file, H5FD_mem_t, hid_t, haddr_t addr, std::size_t size, void* buffer) {
    const ReaderFile* f = of(file);
    const std::int64_t n = posix::read_some(f->fd, addr, size, buffer);
    if (n < 0) return -1;
    if (read_seams::copied != nullptr)
        read_seams::copied(f->fd, addr, static_cast<unsigned char*>(buffer), static_cast<std::size_t>(n));
    const haddr_t end = addr + static_cast<haddr_t>(n);
    if (static_cast<std::size_t>(n) < size && end < f->eof) {
        // The file held `eof` bytes when it was opened and ends before that now.
        std::string text;
        try {
            text = truncated_text(f->name, end, f->eof);
        } catch (...) {
            text.clear();
        }
        posix::push(H5E_READERROR, text.empty() ? "the file was truncated while it was read" : text.c_str());
        return -1;
    }
    std::memset(static_cast<unsigned char*>(buffer) + n, 0, size - static_cast<std::size_t>(n));
    return 0;
}

// The file lock of the sec2 driver (when the library uses file locks): shared, for reading. The layer takes
// it itself before it reads any of the file's bytes (`open_file`, `open_descriptor`: a file that another
// program holds open for writing, as h5py in mode "r+" does, is refused there, saying so), on the open
// file whose descriptor this driver's duplicates and so shares the lock: asked for it, the driver has it.
herr_t reader_lock(H5FD_t*, hbool_t rw) {
    if (rw) {
        posix::push(H5E_CANTLOCKFILE, "the reader driver opens files for reading only");
        return -1;
    }
    return 0;
}

herr_t reader_unlock(H5FD_t* file) {
    if (::flock(of(file)->fd, LOCK_UN) != 0 && errno != ENOSYS) {
        posix::push_errno(H5E_CANTUNLOCKFILE, "unable to unlock file", errno);
        return -1;
    }
    return 0;
}

// The library demands a write method of every driver; a file opened for reading is never written.
herr_t reader_write(H5FD_t*, H5FD_mem_t, hid_t, haddr_t, std::size_t, const void*) {
    posix::push(H5E_WRITEERROR, "the file is open for reading only");
    return -1;
}

H5FD_class_t make_class() {
    H5FD_class_t c{};
    c.version = H5FD_CLASS_VERSION;
    c.value = kReaderValue;
    c.name = "tavrel_reader";
    c.maxaddr = posix::kMaxAddr;
    c.fc_degree = H5F_CLOSE_WEAK;
    c.fapl_size = sizeof(ReaderInfo);
    c.fapl_copy = fapl_copy;
    c.fapl_free = fapl_free;
    c.open = reader_open;
    c.close = reader_close;
    c.cmp = reader_cmp;
    c.query = reader_query;
    c.get_eoa = reader_get_eoa;
    c.set_eoa = reader_set_eoa;
    c.get_eof = reader_get_eof;
    c.get_handle = reader_get_handle;
    c.read = reader_read;
    c.write = reader_write;
    c.lock = reader_lock;
    c.unlock = reader_unlock;
    const H5FD_mem_t map[H5FD_MEM_NTYPES] = H5FD_FLMAP_DICHOTOMY;
    std::memcpy(c.fl_map, map, sizeof map);
    return c;
}

// The driver's identifier, registered on first use (the caller holds the lock).
hid_t reader_id() {
    static const H5FD_class_t cls = make_class();
    static const hid_t id = H5FDregister(&cls);
    return id;
}

}  // namespace

Handle reader_access(int fd, std::uint64_t size, const std::string& what) {
    Handle fapl = make(H5Pcreate(H5P_FILE_ACCESS), Kind::PropList, what);
    const hid_t driver = reader_id();
    const ReaderInfo info{fd, size};
    if (driver < 0 || H5Pset_driver(fapl.id(), driver, &info) < 0) fail(what);
    return fapl;
}

bool descriptor_driver(hid_t fapl) {
    const hid_t driver = H5Pget_driver(fapl);
    return driver >= 0 && (driver == H5FD_SEC2 || driver == reader_id());
}

bool reader_driver(hid_t fapl) { return H5Pget_driver(fapl) == reader_id(); }

}  // namespace tavrel::io::h5
