/*
 * Exercises the density-fitting tensor store: path keys and the per-key locks built on them, the
 * chunk-shape rule, the order and wording of schema messages, refused writes and concurrent
 * access. record builds a small valid record whose values all carry a tag, so a read that mixes
 * two writes shows, and failure turns an IoFailure into its message. The file tests first lay down
 * a good file, then check that each refused write leaves its bytes and the directory as they were.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "common/interrupt.hpp"
#include "io/df_tensors.hpp"
#include "io/error.hpp"

#include "scratch.hpp"

namespace io = tavrel::io;
namespace fs = std::filesystem;

namespace {

class DFTensors : public ScratchTest {};

io::DFMatrix filled(std::uint64_t r, std::uint64_t c, double base) {
    std::vector<double> v(r * c);
    // Values rise by 0.001 in storage order, so filled(1, 3, 5.0) holds 5.0, 5.001, 5.002; the
    // concurrent test reads element 2 as base + 0.002.
    for (std::uint64_t k = 0; k < v.size(); ++k) v[k] = base + 0.001 * static_cast<double>(k);
    return io::DFMatrix(std::move(v), r, c);
}

// naux 3, nao 2, nocc 1, nvir 1; every value carries `tag`, so a mixed file shows.
io::DFTensorsHDF5 record(double tag) {
    // Shapes follow the metadata: metric_2c is naux by naux, cderi_3c is naux by nao(nao+1)/2 = 3
    // by 3, and ia_p is nocc*nvir by naux = 1 by 3. A metric holding only the tag is symmetric.
    io::DFTensorsHDF5 r;
    r.metric_2c = io::DFMatrix(std::vector<double>(9, tag), 3, 3);
    r.cderi_3c = filled(3, 3, tag);
    r.ia_p = filled(1, 3, tag);
    r.ij_p = filled(1, 3, tag);
    r.metadata = {3, 2, 1, 1, "aux", "orb", "1.0", std::nullopt, std::nullopt};
    return r;
}

// Only IoFailure is caught, so any other exception fails the test; an empty string means the call
// returned normally.
std::string failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const io::IoFailure& e) {
        return e.message();
    }
    return "";
}

TEST(DFPathKey, ComparesComponents) {
    // Keys compare parsed components: doubled slashes, "." segments and a trailing slash vanish,
    // but a leading "./" or "/" stays significant, ".." is kept as a component rather than
    // resolved, and an embedded NUL is part of the name.
    const auto same = [](const std::string& a, const std::string& b) { return io::df_path_key(a) == io::df_path_key(b); };
    EXPECT_TRUE(same("data/x.h5", "data//x.h5"));
    EXPECT_TRUE(same("data/x.h5", "data/./x.h5"));
    EXPECT_TRUE(same("data/x.h5", "data/x.h5/"));
    EXPECT_TRUE(same("/a/b", "//a/./b//"));
    EXPECT_TRUE(same("./data/x.h5", ".//data/./x.h5"));
    EXPECT_FALSE(same("./data/x.h5", "data/x.h5"));
    EXPECT_FALSE(same("/data/x.h5", "data/x.h5"));
    EXPECT_FALSE(same("data/../x.h5", "x.h5"));
    EXPECT_FALSE(same("data/x.h5", std::string("data/x.h5\0z", 11)));
    EXPECT_EQ(io::df_path_key("a/../b").parts, (std::vector<std::string>{"a", "..", "b"}));
}

TEST(DFPathKey, OneLockPerKey) {
    // There is one lock object per key, so equal keys share the pointer, while the leading "./"
    // makes another key and so another lock.
    EXPECT_EQ(io::file_lock("run/df.h5").get(), io::file_lock("run//df.h5").get());
    EXPECT_NE(io::file_lock("run/df.h5").get(), io::file_lock("./run/df.h5").get());
}

std::atomic<int> g_waits{0};

TEST(DFPathKey, LockReentrantOnOneThreadWaitedForThroughTheHookByOthers) {
    // A signal handler at an interrupt check of a write may use the same path on the same thread;
    // another thread waits through the wait hook (which releases the interpreter lock in the module).
    tavrel::interrupt::set_wait_hook([](void (*wait)(void*), void* context) {
        ++g_waits;
        wait(context);
    });
    std::atomic<bool> other_holds{false};
    std::thread other;
    {
        const io::FileLockHold outer("run/reentrant.h5");
        {
            // Taking the key again on the thread that holds it returns at once instead of
            // deadlocking, and it adds no call to the hook.
            const io::FileLockHold inner("run//reentrant.h5");
        }
        other = std::thread([&] {
            const io::FileLockHold same("run/reentrant.h5");
            other_holds = true;
        });
        // While outer is held the other thread must stay blocked; the sleep gives it time to get
        // through if the lock did not exclude it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(other_holds.load());
    }
    other.join();
    EXPECT_TRUE(other_holds.load());
    EXPECT_EQ(g_waits.load(), 1);
    tavrel::interrupt::set_wait_hook(nullptr);
}

TEST(DFChunks, Rule) {
    using V = std::vector<std::uint64_t>;
    // In every expected shape the element count is at most 65536, for example 500 x 131 = 65500
    // and 1024 x 64 = 65536, while small datasets such as 3 x 3 or 1 x 10 stay one chunk.
    EXPECT_EQ(io::df_chunk_shape(1000, 1000), (V{256, 256}));
    EXPECT_EQ(io::df_chunk_shape(500, 5050), (V{500, 131}));
    EXPECT_EQ(io::df_chunk_shape(2000, 500), (V{131, 500}));
    EXPECT_EQ(io::df_chunk_shape(1, 10), (V{1, 10}));
    EXPECT_EQ(io::df_chunk_shape(3, 3), (V{3, 3}));
    EXPECT_EQ(io::df_chunk_shape(20000, 2), (V{8192, 2}));
    EXPECT_EQ(io::df_chunk_shape(2000, 180300), (V{1024, 64}));
}

TEST(DFSchema, MessagesInOrder) {
    const auto check = [](io::DFTensorsHDF5 r) { return failure([&] { io::validate_df_tensors(r); }); };
    io::DFTensorsHDF5 r = record(1.0);
    EXPECT_EQ(check(r), "");
    r.metric_2c.data[1] = 0.0;  // the pair (0, 1e-10) passes: the limit is strict
    r.metric_2c.data[3] = 1e-10;
    EXPECT_EQ(check(r), "");
    r.metric_2c.data[3] = 2e-10;
    EXPECT_EQ(check(r), "metric_2c is not symmetric: max asymmetry = 0.0000000002");
    // An infinite entry is reported as asymmetry inf, so the symmetry check runs before the
    // NaN/Inf check.
    r.metric_2c.data[1] = std::numeric_limits<double>::infinity();
    EXPECT_EQ(check(r), "metric_2c is not symmetric: max asymmetry = inf");
    r = record(1.0);
    r.metric_2c.data[1] = r.metric_2c.data[3] = std::nan("");  // symmetric as far as NaN goes
    r.ia_p = io::DFMatrix({1, 2}, 1, 2);
    EXPECT_EQ(check(r), "ia_p shape mismatch: expected (1, 3), got (1, 2)");  // shapes before values
    r.ia_p = filled(1, 3, 1.0);
    EXPECT_EQ(check(r), "metric_2c contains NaN or Inf values");
    r = record(1.0);
    r.ij_p.data[0] = -std::numeric_limits<double>::infinity();
    EXPECT_EQ(check(r), "ij_p contains NaN or Inf values");
    r = record(1.0);
    r.metadata.version = "1.0 ";
    EXPECT_EQ(check(r), "Unsupported schema version: 1.0  (expected 1.0)");
    // 2^32 * 2^32 = 2^64 wraps to 0 in 64 bits, and the expected text reports it as beyond the
    // largest value. The version is still "1.0 " here, so shape checks come before the version
    // check.
    r.metadata.nocc = r.metadata.nvir = std::uint64_t{1} << 32;
    EXPECT_EQ(check(r), "ia_p shape mismatch: expected (nocc*nvir beyond 18446744073709551615, 3), got (1, 3)");
}

TEST_F(DFTensors, RefusalsLeaveTheOldFile) {
    const std::string p = path("df.h5");
    io::write_df_tensors_hdf5(record(1.0), p);
    const std::string before = slurp(p);

    // A column-major iaP (the record's own memory order) is refused before anything is created.
    io::DFTensorsHDF5 col = record(2.0);
    // Element (i, j) of the view sits at i + 2j in the six values. nvir 2 makes nocc*nvir match
    // the two rows, so only the layout is wrong.
    col.ia_p = io::DFMatrix(std::vector<double>(6, 2.0), 3, 2);
    col.ia_p.rows = 2;  // a [2, 3] view of the same values, column-major
    col.ia_p.cols = 3;
    col.ia_p.row_stride = 1;
    col.ia_p.col_stride = 2;
    col.metadata.nvir = 2;
    EXPECT_EQ(failure([&] { io::write_df_tensors_hdf5(col, p); }), "Tensor iaP is not contiguous");

    io::DFTensorsHDF5 empty = record(2.0);  // nocc 0: iaP and ijP are [0, 3]
    empty.metadata.nocc = 0;
    empty.ia_p = io::DFMatrix({}, 0, 3);
    empty.ij_p = io::DFMatrix({}, 0, 3);
    EXPECT_EQ(failure([&] { io::write_df_tensors_hdf5(empty, p); }),
              "Failed to create dataset iaP: a tensor with a zero extent cannot be stored, got [0, 3]");

    io::DFTensorsHDF5 nul = record(2.0);
    nul.metadata.basis = std::string("a\0b", 3);
    EXPECT_EQ(failure([&] { io::write_df_tensors_hdf5(nul, p); }),
              "string error: variable length string with internal null");

    io::DFTensorsHDF5 wrapped = record(2.0);  // nao (nao + 1) / 2 wraps in 64 bits
    // nao(nao + 1) needs about 66 bits here. The write reports its own message and carries the
    // schema failure as its cause.
    wrapped.metadata.nao = std::uint64_t{1} << 33;
    try {
        io::write_df_tensors_hdf5(wrapped, p);
        FAIL();
    } catch (const io::IoFailure& e) {
        EXPECT_EQ(e.message(), "Schema validation failed before write");
        ASSERT_NE(e.cause(), nullptr);
        EXPECT_EQ(e.cause()->message(),
                  "cderi_3c shape mismatch: expected (3, nao(nao+1)/2 for nao = 8589934592, beyond "
                  "18446744073709551615), got (3, 3)");
    }
    EXPECT_EQ(slurp(p), before);
    // rfind(prefix, 0) == 0 only checks that the message starts with the prefix, leaving the rest
    // of it free.
    EXPECT_EQ(failure([&] { io::write_df_tensors_hdf5(record(3.0), path("missing/df.h5")); }).rfind(
                  "Failed to create HDF5 file: No such file or directory", 0),
              0u);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir_.path())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"df.h5"});  // no temporary file stays behind
}

TEST_F(DFTensors, ConcurrentWritersAndReadersSeeWholeRecords) {
    // Native threads without any interpreter lock: the per-file lock serialises them (two spellings of
    // one path share it), and every read is one writer's whole record.
    const std::string p = path("shared.h5");
    // The doubled slash and "." give the same key as p, so both spellings share one lock.
    const std::string q = dir_.path().string() + "//./shared.h5";
    io::write_df_tensors_hdf5(record(0.0), p);
    std::atomic<int> mixed{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 10; ++k) {
                try {
                    // Each thread does five writes and five reads; odd threads write through p and
                    // read through q, even ones the reverse. Tags 100t + k differ for every write.
                    if ((t + k) % 2 == 0) {
                        io::write_df_tensors_hdf5(record(100.0 * t + k), t % 2 ? p : q);
                    } else {
                        const io::DFTensorsHDF5 r = io::read_df_tensors_hdf5(t % 2 ? q : p);
                        const double tag = r.metric_2c.data[0];
                        // A whole record agrees with metric_2c[0] in all four places. ij_p element
                        // 2 is tag + 0.001*2, and doubling 0.001 is exact, so == holds.
                        if (r.cderi_3c.data[0] != tag || r.ia_p.data[0] != tag || r.ij_p.data[2] != tag + 0.002)
                            ++mixed;
                    }
                } catch (const io::IoFailure&) {
                    // Any IoFailure counts, and the test expects none, so a read must also not
                    // fail on a file that is being rewritten.
                    ++failed;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_EQ(failed.load(), 0);
}

}  // namespace
