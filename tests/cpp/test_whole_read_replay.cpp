// Whole reads of a file that another program changes, replayed in one thread in the order in which the
// kernel lets the change and the read's steps interleave (`io::read_seams`): a write in flight when the
// read opens the file, a write that begins between the read's wait and the look that follows it, and a cut
// that clears the end of a page while the read copies it. Each read returns the file as it was when the
// read noted its version, or fails saying that the file changed, naming it.
//
// The files: TAVREL_REPLAY_FILES, "reader=path[,other]" entries separated by ";" (written by the Python
// tests with tavrel and h5py; `other`, when given, is another version of the same length); without it, an
// array file written here.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "io/array_files.hpp"
#include "io/df_tensors.hpp"
#include "io/error.hpp"
#include "io/hdf5_io.hpp"
#include "io/record_json.hpp"
#include "io/regular_file.hpp"

#include "scratch.hpp"

namespace io = tavrel::io;
using io::IoFailure;

namespace {

// What a read returned, as bytes: equal for two reads that returned the same values.
using Returned = std::string;

void put(Returned& out, const void* p, std::size_t n) { out.append(static_cast<const char*>(p), n); }

Returned arrays(const std::string& path, const std::vector<std::string>& names, bool locate) {
    io::ArrayFile got = io::read_array_datasets(path, names, locate);
    Returned out;
    for (const auto& d : got.datasets) {
        put(out, d.extents.data(), d.extents.size() * sizeof(std::uint64_t));
        if (!d.offset) {
            put(out, d.values.data(), d.values.size() * sizeof(double));
            continue;
        }
        // What a map of the located elements shows.
        std::uint64_t count = 1;
        for (auto e : d.extents) count *= e;
        std::string bytes(count * sizeof(double), '\0');
        EXPECT_EQ(::pread(got.file.get(), bytes.data(), bytes.size(), static_cast<off_t>(*d.offset)),
                  static_cast<ssize_t>(bytes.size()));
        out += bytes;
    }
    return out;
}

Returned matrix(const io::DFMatrix& m) {
    Returned out;
    for (std::uint64_t i = 0; i < m.rows; ++i)
        for (std::uint64_t j = 0; j < m.cols; ++j) {
            const double x = m.at(i, j);
            put(out, &x, sizeof x);
        }
    return out;
}

// Each whole reader, by the name the entries of TAVREL_REPLAY_FILES give.
const std::map<std::string, std::function<Returned(const std::string&)>>& readers() {
    static const std::map<std::string, std::function<Returned(const std::string&)>> all = {
        {"array", [](const std::string& p) { return arrays(p, {"x"}, false); }},
        {"array lazy", [](const std::string& p) { return arrays(p, {"x"}, true); }},
        {"pyscf data", [](const std::string& p) { return arrays(p, {"mo_coeff", "mo_energy", "mo_occ"}, false); }},
        {"pyscf data lazy", [](const std::string& p) { return arrays(p, {"mo_coeff", "mo_energy", "mo_occ"}, true); }},
        {"df tensors", [](const std::string& p) { return arrays(p, {"df_3c", "df_2c"}, false); }},
        {"df file",
         [](const std::string& p) {
             const io::DFTensorsHDF5 t = io::read_df_tensors_hdf5(p);
             return matrix(t.metric_2c) + matrix(t.cderi_3c) + matrix(t.ia_p) + matrix(t.ij_p);
         }},
        {"record", [](const std::string& p) { return io::serialize_data_json(io::read_record_hdf5(p)); }},
        {"json record", [](const std::string& p) { return io::serialize_data_json(io::read_record_json(p)); }},
    };
    return all;
}

struct Entry {
    std::string reader, path, other;  // `other`: "" when there is no other version of the same length
};

// The other program, as the kernel runs it beside the read. Its descriptor writes the file; its writes
// and cuts happen at the read's steps (`waited`, `copied`) as each case arranges.
class Kernel {
public:
    explicit Kernel(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
        EXPECT_GE(fd_, 0) << path;
        struct stat st {};
        EXPECT_EQ(::fstat(fd_, &st), 0);
        clock_ = st.st_mtim;
        current_ = this;
        io::read_seams::waited = [](int) { current_->on_wait(); };
        io::read_seams::copied = [](int, std::uint64_t offset, unsigned char* bytes, std::size_t n) {
            current_->on_copy(offset, bytes, n);
        };
    }
    ~Kernel() {
        io::read_seams::waited = nullptr;
        io::read_seams::copied = nullptr;
        current_ = nullptr;
        ::close(fd_);
    }
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    // A modification time later than any the file had: each write and cut stamps its own.
    struct timespec next_time() {
        clock_.tv_sec += 1;
        return clock_;
    }
    void stamp(const struct timespec& t) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, t};
        ASSERT_EQ(::futimens(fd_, times), 0);
    }
    void cut(std::uint64_t length) { ASSERT_EQ(::ftruncate(fd_, static_cast<off_t>(length)), 0); }
    void write(const std::string& bytes, std::uint64_t at) {
        ASSERT_EQ(::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
    }

    // A write in flight: its time is stamped, its bytes (`rest`, which ends with the time it stamped: a
    // write's bytes do not stamp a new time) not yet written. It ends when a read waits for it, or, when a
    // read copies first, right after the read's first copy of bytes that it changes: `changes(offset, n)`.
    struct Write {
        std::function<void()> rest;
        std::function<bool(std::uint64_t, std::size_t)> changes;
    };
    std::optional<Write> in_flight;
    // A write that begins when a read's wait returns, as many times as `begins` says (-1: at every wait).
    std::function<Write()> begin;
    int begins = 0;
    // After a write in flight ended: the file cut back to `length` while a read copies the page holding the
    // cut, its new length shown before the cut's time (`time`); the copy gets zeros from `length` on.
    struct Cut {
        std::uint64_t length;
        struct timespec time;
    };
    std::optional<Cut> cut_after_write;

private:
    void end_write() {
        in_flight->rest();
        in_flight.reset();
        if (cut_after_write) armed_ = cut_after_write;
    }
    void on_wait() {
        if (in_flight) end_write();
        if (begin && begins != 0) {
            if (begins > 0) --begins;
            in_flight = begin();
        }
    }
    void on_copy(std::uint64_t offset, unsigned char* bytes, std::size_t n) {
        if (armed_ && armed_->length < offset + n) {
            const std::uint64_t from = std::max(offset, armed_->length);
            std::memset(bytes + (from - offset), 0, offset + n - from);
            cut(armed_->length);
            stamp(armed_->time);
            armed_.reset();
        }
        if (in_flight && in_flight->changes(offset, n)) end_write();
    }

    int fd_ = -1;
    struct timespec clock_ {};
    std::optional<Cut> armed_;
    static inline Kernel* current_ = nullptr;
};

std::string bytes_of(const std::string& path) { return slurp(path); }

void put_bytes(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// How two reads' returns differ: the count of 8-byte words that differ, when they are as long.
std::string differing(const Returned& a, const Returned& b) {
    if (a.size() != b.size()) return std::to_string(a.size()) + " bytes, not " + std::to_string(b.size());
    std::size_t n = 0;
    for (std::size_t k = 0; k < a.size(); k += 8) n += a.compare(k, 8, b, k, 8) != 0;
    return std::to_string(n) + " of " + std::to_string(a.size() / 8) + " words differ";
}

// The messages of a failure, outermost first.
std::vector<std::string> chain(const IoFailure& e) {
    std::vector<std::string> out;
    for (const IoFailure* f = &e; f != nullptr; f = f->cause()) out.push_back(f->message());
    return out;
}

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) out += (out.empty() ? "" : " <- ") + t;
    return out;
}

// What a read returned or how it failed.
struct Outcome {
    std::optional<Returned> returned;
    std::vector<std::string> failure;
};

Outcome run(const std::function<Returned(const std::string&)>& read, const std::string& path) {
    try {
        return {read(path), {}};
    } catch (const IoFailure& e) {
        return {std::nullopt, chain(e)};
    }
}

bool holds(const std::vector<std::string>& texts, const std::string& prefix) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; });
}

class WholeReadReplay : public ScratchTest {
protected:
    // The entries to replay: TAVREL_REPLAY_FILES, or an array file of 110,000 values (and its values
    // negated, the other version) written here.
    std::vector<Entry> entries() {
        std::vector<Entry> out;
        if (const char* env = std::getenv("TAVREL_REPLAY_FILES")) {
            std::stringstream all(env);
            std::string item;
            while (std::getline(all, item, ';')) {
                const auto eq = item.find('=');
                const auto comma = item.find(',', eq);
                out.push_back({item.substr(0, eq), item.substr(eq + 1, comma == std::string::npos ? comma : comma - eq - 1),
                               comma == std::string::npos ? "" : item.substr(comma + 1)});
            }
            return out;
        }
        std::vector<double> v(110000);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = 1.0 + static_cast<double>(i % 977) / 8.0;
        const auto write = [&](const std::string& p) {
            const io::ArrayDataset d{"x", {v.size()}, std::span<const double>(v), std::nullopt, std::nullopt, std::nullopt};
            io::write_array_file(p, io::StartFrom::Empty, std::span<const io::ArrayDataset>(&d, 1));
        };
        write(path("a.h5"));
        for (auto& x : v) x = -x;
        write(path("b.h5"));
        out.push_back({"array", path("a.h5"), path("b.h5")});
        out.push_back({"array lazy", path("a.h5"), path("b.h5")});
        return out;
    }
};

// Steps 1 and 2 of the kernel's order, then, with `cut`, step 3. The other program has cut the file 1,000
// bytes short and writes it back whole: (1) the write stamps its time before the file grows, so a read that
// opens the file sees the short length with the write's time; (2) the read's wait returns once the write is
// done; (3) the file is cut back to that short length while the read copies the page holding the cut, and
// the new length shows before the cut's time does. The read that noted the version from before its wait
// would find the version it noted at its end (the short length and the write's time) and return zeros that
// were never in the file: it must fail saying the file was truncated, naming it. Without the cut, the read
// returns the file the write left.
TEST_F(WholeReadReplay, AWriteInFlightAtTheOpenThenACutWhileThePageIsCopied) {
    for (const auto& e : entries()) {
        const bool lazy = e.reader.ends_with("lazy");
        const auto& read = readers().at(e.reader);
        const std::string p = path("replayed");
        const std::string data = bytes_of(e.path);
        const std::uint64_t whole = data.size(), cut = whole - 1000;
        put_bytes(p, data);
        const Returned want = read(p);
        for (const bool with_cut : {false, true}) {
            if (with_cut && lazy) continue;  // a map shows the file as it is, as docs/usage.md says
            put_bytes(p, data);
            Kernel k(p);
            k.cut(cut);
            const auto t = k.next_time();
            k.stamp(t);  // (1)
            k.in_flight = Kernel::Write{[&, t] { k.write(data.substr(cut), cut), k.stamp(t); },
                                        [](std::uint64_t, std::size_t) { return true; }};
            if (with_cut) k.cut_after_write = Kernel::Cut{cut, t};  // (3)
            const Outcome got = run(read, p);
            const std::string name = e.reader + " (" + e.path + ")" + (with_cut ? ", cut while copied" : "");
            if (!with_cut) {
                EXPECT_TRUE(got.returned && *got.returned == want) << name << ": " << joined(got.failure);
                continue;
            }
            EXPECT_FALSE(got.returned) << name << ": a read returned "
                                       << (got.returned == want ? "the file" : "values never in it: " + differing(*got.returned, want));
            const std::string truncated = "file `" + p + "` was truncated while it was read: it ends at byte " +
                                          std::to_string(cut) + ", before the " + std::to_string(whole) +
                                          " bytes it held when it was opened";
            EXPECT_TRUE(holds(got.failure, truncated)) << name << ": " << joined(got.failure);
        }
    }
}

// A write that begins between the read's wait and its look at the file (the other version of the same
// length, in one write): it has stamped its time and copies its bytes while the read copies the file's.
// The read waits again, since the time moved, and returns the other version whole; a read that noted the
// write's time without waiting for it would return bytes of both. Writes that begin at every wait leave
// the read the version from before them, and the read fails as changed.
TEST_F(WholeReadReplay, AWriteThatBeginsAfterTheWait) {
    for (const auto& e : entries()) {
        const auto& read = readers().at(e.reader);
        const std::string p = path("replayed");
        const std::string data = bytes_of(e.path);
        const std::string name = e.reader + " (" + e.path + ")";
        if (!e.other.empty()) {
            const std::string other = bytes_of(e.other);
            ASSERT_EQ(other.size(), data.size()) << name;
            put_bytes(p, other);
            const Returned want = read(p);
            put_bytes(p, data);
            const Returned before = read(p);
            ASSERT_NE(before, want) << name;
            Kernel k(p);
            k.begins = 1;
            k.begin = [&] {
                const auto t = k.next_time();
                k.stamp(t);
                return Kernel::Write{[&, t] { k.write(other, 0), k.stamp(t); },
                                     [&](std::uint64_t at, std::size_t n) {
                                         return at < data.size() &&
                                                data.compare(at, n, other, at, n) != 0;
                                     }};
            };
            const Outcome got = run(read, p);
            EXPECT_TRUE(got.returned && *got.returned == want)
                << name << ": "
                << (!got.returned            ? joined(got.failure)
                    : *got.returned == before ? "a read returned the version before the write whose time it noted"
                                              : "a read returned values of both versions");
        }
        put_bytes(p, data);
        Kernel k(p);
        k.begins = -1;
        k.begin = [&] {
            const auto t = k.next_time();
            k.stamp(t);
            return Kernel::Write{[] {}, [](std::uint64_t, std::size_t) { return false; }};
        };
        const Outcome got = run(read, p);
        EXPECT_FALSE(got.returned) << name << ": writes at every wait";
        EXPECT_TRUE(holds(got.failure, "file `" + p + "` was changed while it was read: it was modified after it was opened"))
            << name << ": " << joined(got.failure);
    }
}

}  // namespace
