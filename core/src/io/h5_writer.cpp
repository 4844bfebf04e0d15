// The writer driver of files written for a replacement (see h5.hpp, `WriterFile`): the system's POSIX
// I/O like the library's own sec2 driver, except that the first failed write is remembered and every
// later write and truncation of that file does nothing and succeeds. Closing such a file therefore never
// fails on I/O: when H5Fclose fails (its last metadata writes hit a full disk or the file-size limit),
// the library keeps the file's identifier, and the file stays open in the process, one more with every
// failed write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>

#include "io/error.hpp"
#include "io/h5.hpp"
#include "io/h5_posix.hpp"
#include "io/replace.hpp"

namespace tavrel::io::h5 {

namespace {

// The driver's class value, in the range the library leaves to drivers of applications (256 and above).
constexpr H5FD_class_value_t kDriverValue = 611;
static_assert(kDriverValue >= H5_VFD_RESERVED && kDriverValue <= H5_VFD_MAX);

struct DriverFile {
    H5FD_t pub;  // first: the library sees the file as this
    int fd = -1;
    haddr_t eoa = 0;
    haddr_t eof = 0;
    dev_t device = 0;
    ino_t inode = 0;
    WriteState* state = nullptr;
};

DriverFile* of(H5FD_t* f) { return reinterpret_cast<DriverFile*>(f); }
const DriverFile* of(const H5FD_t* f) { return reinterpret_cast<const DriverFile*>(f); }

using posix::kMaxAddr;
using posix::overflows;
using posix::push;
using posix::push_errno;

void* fapl_copy(const void* info) { return new (std::nothrow) WriteState*(*static_cast<WriteState* const*>(info)); }
herr_t fapl_free(void* info) {
    delete static_cast<WriteState**>(info);
    return 0;
}

H5FD_t* driver_open(const char* name, unsigned flags, hid_t fapl, haddr_t maxaddr) {
    if (name == nullptr || *name == '\0' || maxaddr == 0 || maxaddr == HADDR_UNDEF) {
        push(H5E_BADVALUE, "invalid file name or address limit");
        return nullptr;
    }
    const auto* info = static_cast<WriteState* const*>(H5Pget_driver_info(fapl));
    if (info == nullptr || *info == nullptr) {
        push(H5E_BADVALUE, "the writer driver has no state");
        return nullptr;
    }
    int o = (flags & H5F_ACC_RDWR) ? O_RDWR : O_RDONLY;
    if (flags & H5F_ACC_CREAT) o |= O_CREAT;
    if (flags & H5F_ACC_EXCL) o |= O_EXCL;
    const int fd = ::open(name, o | O_CLOEXEC, 0666);
    if (fd < 0) {
        push_errno(H5E_CANTOPENFILE, "unable to open file", errno);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        push_errno(H5E_BADFILE, "unable to fstat file", errno);
        ::close(fd);
        return nullptr;
    }
    // Truncated only when it holds anything: a writer's temporary is new and empty, and truncating an
    // empty file (O_TRUNC) makes ext4 start writing the whole file back when it is closed, which an
    // abandoned write (Ctrl-C) then waits for, once at the close and again at the removal.
    if ((flags & H5F_ACC_TRUNC) && st.st_size != 0) {
        if (::ftruncate(fd, 0) != 0) {
            push_errno(H5E_CANTOPENFILE, "unable to truncate file", errno);
            ::close(fd);
            return nullptr;
        }
        st.st_size = 0;
    }
    auto* f = new (std::nothrow) DriverFile();
    if (f == nullptr) {
        ::close(fd);
        push(H5E_CANTALLOC, "unable to allocate file struct");
        return nullptr;
    }
    f->fd = fd;
    f->eof = static_cast<haddr_t>(st.st_size);
    f->device = st.st_dev;
    f->inode = st.st_ino;
    f->state = *info;
    return &f->pub;
}

herr_t driver_close(H5FD_t* file) {
    DriverFile* f = of(file);
    if (::close(f->fd) != 0 && f->state->error == 0) f->state->error = errno;
    delete f;
    return 0;
}

int driver_cmp(const H5FD_t* a, const H5FD_t* b) {
    const DriverFile* x = of(a);
    const DriverFile* y = of(b);
    if (x->device != y->device) return x->device < y->device ? -1 : 1;
    if (x->inode != y->inode) return x->inode < y->inode ? -1 : 1;
    return 0;
}

herr_t driver_query(const H5FD_t*, unsigned long* flags) {
    if (flags != nullptr)
        *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_ACCUMULATE_METADATA | H5FD_FEAT_DATA_SIEVE |
                 H5FD_FEAT_AGGREGATE_SMALLDATA | H5FD_FEAT_POSIX_COMPAT_HANDLE;
    return 0;
}

haddr_t driver_get_eoa(const H5FD_t* file, H5FD_mem_t) { return of(file)->eoa; }

herr_t driver_set_eoa(H5FD_t* file, H5FD_mem_t, haddr_t addr) {
    if (addr > kMaxAddr) {
        push(H5E_OVERFLOW, "address overflow");
        return -1;
    }
    of(file)->eoa = addr;
    return 0;
}

haddr_t driver_get_eof(const H5FD_t* file, H5FD_mem_t) { return of(file)->eof; }

herr_t driver_get_handle(H5FD_t* file, hid_t, void** handle) {
    if (handle == nullptr) {
        push(H5E_BADVALUE, "file handle not valid");
        return -1;
    }
    *handle = &of(file)->fd;
    return 0;
}

herr_t driver_read(H5FD_t* file, H5FD_mem_t, hid_t, haddr_t addr, std::size_t size, void* buffer) {
    return posix::read(of(file)->fd, addr, size, buffer);
}

herr_t driver_write(H5FD_t* file, H5FD_mem_t, hid_t, haddr_t addr, std::size_t size, const void* buffer) {
    DriverFile* f = of(file);
    if (overflows(addr, size)) {
        push(H5E_OVERFLOW, "addr overflow");
        return -1;
    }
    if (f->state->error != 0) return 0;  // after a failure nothing more is written
    const auto* p = static_cast<const unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::pwrite(f->fd, p, size, static_cast<off_t>(addr));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            f->state->error = err;
            if (f->state->quiet) return 0;
            push_errno(H5E_WRITEERROR, "file write failed", err);
            return -1;
        }
        p += n;
        addr += static_cast<haddr_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    if (addr > f->eof) f->eof = addr;
    return 0;
}

herr_t driver_truncate(H5FD_t* file, hid_t, hbool_t) {
    DriverFile* f = of(file);
    if (f->eoa == f->eof || f->state->error != 0) return 0;
    if (::ftruncate(f->fd, static_cast<off_t>(f->eoa)) != 0) {
        f->state->error = errno;
        if (f->state->quiet) return 0;
        push_errno(H5E_SEEKERROR, "unable to extend file properly", errno);
        return -1;
    }
    f->eof = f->eoa;
    return 0;
}

H5FD_class_t make_class() {
    H5FD_class_t c{};
    c.version = H5FD_CLASS_VERSION;
    c.value = kDriverValue;
    c.name = "tavrel_writer";
    c.maxaddr = kMaxAddr;
    c.fc_degree = H5F_CLOSE_WEAK;
    c.fapl_size = sizeof(WriteState*);
    c.fapl_copy = fapl_copy;
    c.fapl_free = fapl_free;
    c.open = driver_open;
    c.close = driver_close;
    c.cmp = driver_cmp;
    c.query = driver_query;
    c.get_eoa = driver_get_eoa;
    c.set_eoa = driver_set_eoa;
    c.get_eof = driver_get_eof;
    c.get_handle = driver_get_handle;
    c.read = driver_read;
    c.write = driver_write;
    c.truncate = driver_truncate;
    const H5FD_mem_t map[H5FD_MEM_NTYPES] = H5FD_FLMAP_DICHOTOMY;
    std::memcpy(c.fl_map, map, sizeof map);
    return c;
}

// The driver's identifier, registered on first use (the caller holds the lock).
hid_t driver_id() {
    static const H5FD_class_t cls = make_class();
    static const hid_t id = H5FDregister(&cls);
    return id;
}

std::string quoted(const std::string& s) { return "`" + s + "`"; }

WriterFile open_through_driver(const std::string& path, const std::string& shown, bool create, bool aligned) {
    check_path(path);
    const std::string what = (create ? "cannot create file " : "cannot open file ") + quoted(shown);
    WriterFile out;
    Guard g;
    Handle fapl(H5Pcreate(H5P_FILE_ACCESS), Kind::PropList);
    if (!fapl.valid()) fail(what);
    const hid_t driver = driver_id();
    WriteState* state = out.state();
    if (driver < 0 || H5Pset_driver(fapl.id(), driver, &state) < 0) fail(what);
    if (aligned && H5Pset_alignment(fapl.id(), 8, 8) < 0) fail(what);
    const hid_t id = create ? H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl.id())
                            : H5Fopen(path.c_str(), H5F_ACC_RDWR, fapl.id());
    if (id < 0) fail(what);
    out.file() = File(id, shown);
    return out;
}

}  // namespace

WriterFile::WriterFile() : state_(std::make_unique<WriteState>()) {}

WriterFile::~WriterFile() {
    if (state_) state_->quiet = true;  // the file member closes next, and may not fail on I/O
}

WriterFile create_for_writing(const std::string& path, const std::string& shown, bool aligned) {
    return open_through_driver(path, shown, true, aligned);
}

WriterFile open_for_writing(const std::string& path, const std::string& shown, bool aligned) {
    return open_through_driver(path, shown, false, aligned);
}

void WriterFile::close() {
    Guard g;
    const std::string what = "cannot commit file " + quoted(file_.filename());
    if (!file_.valid()) throw IoFailure("file " + quoted(file_.filename()) + " was already committed");
    flush(file_);
    // Only the objects opened through this file count, never those of another file of the process.
    const ssize_t open = H5Fget_obj_count(file_.id(), H5F_OBJ_ALL | H5F_OBJ_LOCAL);
    if (open < 0) fail(what);
    if (open > 1) throw IoFailure(what + ": " + std::to_string(open - 1) + " of its objects are still open");
    state_->quiet = true;
    file_.close();
    if (state_->error != 0) throw IoFailure(what + ": " + os_error_text(state_->error), IoFailure(os_error_text(state_->error)));
}

}  // namespace tavrel::io::h5
