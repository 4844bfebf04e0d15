#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/memory.hpp"
#include "io/error.hpp"
#include "io/h5.hpp"

#include "scratch.hpp"

namespace h5 = tavrel::io::h5;
using tavrel::io::IoFailure;
namespace fs = std::filesystem;

namespace {

class H5 : public ScratchTest {};

const std::string kUtf8 = "Wasser \xc3\x85ngstr\xc3\xb6m \xe2\x86\x92 H\xe2\x82\x82O";
const std::vector<double> kMatrix = {0.5, -1.25, 3e-300, 1e300, -0.0, 7.0, 1, 2, 3, 4, 5, 6, 7, 8, 9};

// The values of a float64 read as a std::vector.
std::vector<double> plain(const h5::Values<double>& v) { return {v.begin(), v.end()}; }

// Writes one file holding every kind the layer writes (the Python tests check it with h5py).
void write_every_kind(const std::string& target) {
    h5::Replacement out(target);
    {
        auto& f = out.file();
        h5::write_string_attribute(f, "title", kUtf8);
        h5::write_attribute(f, "count", std::uint64_t{18446744073709551615ull});
        auto g = h5::create_group(f, "results/gw");
        EXPECT_EQ(g.path(), "/results/gw");
        h5::write_scalar(g, "iterations", std::int32_t{-3});
        h5::write_scalar(g, "naux", std::uint64_t{1ull << 40});
        h5::write_scalar(g, "energy", -76.25);
        h5::write_attribute(g, "i32", std::int32_t{-7});
        h5::write_attribute(g, "f64", 2.5);
        const std::vector<double> pair = {1.5, -2.5};
        h5::write_attribute(g, "f64_list", std::span<const double>(pair));
        const std::vector<std::int32_t> z = {1, 8, -1};
        auto zs = h5::DatasetBuilder(h5::Element::Int32, {3}).create(g, "atomic_numbers");
        h5::write(zs, std::span<const std::int32_t>(z));
        auto m = h5::DatasetBuilder(h5::Element::Float64, {5, 3})
                     .chunk({2, 3}).shuffle().deflate(6).fletcher32()
                     .create(g, "matrix");
        h5::write(m, std::span<const double>(kMatrix));
        h5::write_string_attribute(m, "description", "2-center metric (P|Q)");
        const std::vector<std::string> names = {"H", kUtf8, ""};
        auto s = h5::DatasetBuilder(h5::Element::String, {3}).create(f, "names");
        h5::write(s, std::span<const std::string>(names));
    }
    out.commit();
}

}  // namespace

TEST_F(H5, EveryKindRoundTrips) {
    const char* env = std::getenv("TAVREL_H5_OUT");
    const std::string p = env ? env : path("every.h5");
    write_every_kind(p);

    auto f = h5::open_file(p, h5::Mode::ReadOnly);
    EXPECT_EQ(h5::read_string_attribute(f, "title"), kUtf8);
    EXPECT_EQ(h5::read_uint64_attribute(f, "count"), 18446744073709551615ull);
    EXPECT_TRUE(h5::exists(f, "/results/gw/matrix"));
    EXPECT_TRUE(h5::exists(f, "results/gw"));
    EXPECT_FALSE(h5::exists(f, "results/bse/x"));
    EXPECT_FALSE(h5::exists(f, "names/x"));
    auto g = h5::open_group(f, "/results/gw");
    EXPECT_EQ(h5::read_int32_scalar(g, "iterations"), -3);
    EXPECT_EQ(h5::read_uint64_scalar(g, "naux"), 1ull << 40);
    EXPECT_EQ(h5::read_float64_scalar(g, "energy"), -76.25);
    EXPECT_EQ(h5::read_float64_scalar(g, "iterations"), -3.0);  // integers convert to float64
    EXPECT_EQ(h5::read_int32_attribute(g, "i32"), -7);
    EXPECT_EQ(h5::read_float64_attribute(g, "f64"), 2.5);
    EXPECT_EQ(h5::read_float64_list_attribute(g, "f64_list"), (std::vector<double>{1.5, -2.5}));

    auto m = h5::open_dataset(g, "matrix", h5::ChunkCache{521, 1 << 20});
    const auto d = h5::read_float64(m);
    EXPECT_EQ(d.extents, (std::vector<std::uint64_t>{5, 3}));
    EXPECT_EQ(plain(d.values), kMatrix);
    EXPECT_EQ(h5::chunk_shape(m), (std::vector<std::uint64_t>{2, 3}));
    const auto fl = h5::filters(m);
    ASSERT_EQ(fl.size(), 3u);
    EXPECT_EQ(fl[0].type, h5::Filter::Type::Shuffle);
    EXPECT_EQ(fl[1].type, h5::Filter::Type::Deflate);
    EXPECT_EQ(fl[1].level, 6u);
    EXPECT_EQ(fl[2].type, h5::Filter::Type::Fletcher32);
    EXPECT_EQ(h5::read_string_attribute(m, "description"), "2-center metric (P|Q)");

    auto zs = h5::open_dataset(g, "atomic_numbers");
    EXPECT_EQ(h5::read_int32(zs).values, (std::vector<std::int32_t>{1, 8, -1}));
    EXPECT_FALSE(h5::chunk_shape(zs).has_value());
    EXPECT_TRUE(h5::filters(zs).empty());
    const auto s = h5::read_strings(h5::open_dataset(f, "names"));
    EXPECT_EQ(s.values, (std::vector<std::string>{"H", kUtf8, ""}));
}

// Reads a file written by another program (h5py, from the Python tests) at TAVREL_H5_IN.
TEST_F(H5, ReadsForeignFile) {
    const char* env = std::getenv("TAVREL_H5_IN");
    if (!env) GTEST_SKIP() << "TAVREL_H5_IN not set";
    auto f = h5::open_file(env, h5::Mode::ReadOnly);
    EXPECT_EQ(h5::read_string_attribute(f, "vl"), kUtf8);
    EXPECT_EQ(h5::read_string_attribute(f, "fixed"), "abc");
    auto m = h5::read_float64(h5::open_dataset(f, "g/matrix"));
    EXPECT_EQ(m.extents, (std::vector<std::uint64_t>{5, 3}));
    EXPECT_EQ(plain(m.values), kMatrix);
    EXPECT_EQ(h5::read_uint64_scalar(f, "g/n"), 42u);
    EXPECT_EQ(h5::read_int32(h5::open_dataset(f, "g/z")).values, (std::vector<std::int32_t>{1, 8}));
    EXPECT_EQ(h5::read_strings(h5::open_dataset(f, "texts")).values, (std::vector<std::string>{"a", kUtf8}));
}

TEST_F(H5, Refusals) {
    h5::Replacement out(path("r.h5"));
    auto& f = out.file();
    auto g = h5::create_group(f, "g");
    const std::vector<double> six(6, 1.0);
    h5::write_scalar(g, "big", std::uint64_t{1ull << 40});
    h5::write_scalar(g, "neg", std::int32_t{-1});
    auto d23 = h5::DatasetBuilder(h5::Element::Float64, {2, 3}).create(g, "d23");
    const std::uint64_t shape32[] = {3, 2};
    const std::vector<std::int32_t> three(3, 1);
    struct Case {
        std::function<void()> call;
        std::string text;
    };
    const Case cases[] = {
        {[&] { h5::write_string_attribute(g, "a", std::string("x\0y", 3)); },
         "string error: variable length string with internal null"},
        {[&] { h5::DatasetBuilder(h5::Element::Float64, {0, 3}).chunk({0, 3}).create(g, "z"); },
         "cannot create dataset `/g/z`: chunk shape [0, 3] has a zero extent"},
        {[&] { h5::DatasetBuilder(h5::Element::Float64, {2, 3}).chunk({4, 3}).create(g, "z"); },
         "cannot create dataset `/g/z`: chunk shape [4, 3] exceeds the extents [2, 3]"},
        {[&] { h5::DatasetBuilder(h5::Element::Float64, {2, 3}).chunk({2}).create(g, "z"); },
         "cannot create dataset `/g/z`: chunk shape [2] does not match the extents [2, 3]"},
        {[&] { h5::DatasetBuilder(h5::Element::Float64, {2, 3}).deflate(6).create(g, "z"); },
         "cannot create dataset `/g/z`: filters need chunked storage"},
        {[&] { h5::DatasetBuilder(h5::Element::Float64, {2, 3}).chunk({2, 3}).deflate(10).create(g, "z"); },
         "cannot create dataset `/g/z`: deflate level 10 is outside 0 to 9"},
        {[&] { h5::DatasetBuilder(h5::Element::Float64, {1ull << 40, 1ull << 40}).create(g, "z"); },
         "cannot create dataset `/g/z`: its extents [1099511627776, 1099511627776] hold too many elements"},
        {[&] { h5::write(d23, std::span<const double>(six.data(), 4)); },
         "length mismatch writing dataset `/g/d23`: the dataset holds 6 elements, the data 4"},
        {[&] { h5::write(d23, std::span<const double>(six), shape32); },
         "shape mismatch writing dataset `/g/d23`: the dataset is [2, 3], the data [3, 2]"},
        {[&] { h5::write(d23, std::span<const std::int32_t>(three)); },
         "dataset `/g/d23` holds float64, not int32"},
        {[&] { h5::open_dataset(g, "missing"); }, "dataset `/g/missing` not found"},
        {[&] { h5::open_dataset(f, "g"); }, "`/g` is not a dataset"},
        {[&] { h5::open_group(f, "g/d23"); }, "`/g/d23` is not a group"},
        {[&] { h5::open_group(f, "nope/deeper"); }, "group `/nope/deeper` not found"},
        {[&] { h5::read_int32_scalar(g, "big"); }, "dataset `/g/big` holds 1099511627776, outside the int32 range"},
        {[&] { h5::read_uint64_scalar(g, "neg"); }, "dataset `/g/neg` holds -1, outside the uint64 range"},
        {[&] { h5::read_float64_scalar(g, "d23"); }, "dataset `/g/d23` is not scalar"},
        {[&] { h5::read_string_attribute(g, "nope"); }, "attribute `nope` of `/g` not found"},
        {[&] { h5::read_strings(d23); }, "dataset `/g/d23` is not a string"},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no failure, expected: " << c.text;
        } catch (const IoFailure& e) {
            EXPECT_EQ(e.message(), c.text);
        }
    }
    EXPECT_FALSE(h5::has_attribute(g, "a"));  // the NUL text was refused before anything was created
}

TEST_F(H5, OpenFailuresNameTheFileAndKeepTheReason) {
    const std::string junk = path("junk.h5");
    std::ofstream(junk) << "not an HDF5 file";
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { h5::open_file(path("missing.h5"), h5::Mode::ReadOnly); },
         "cannot open file `" + path("missing.h5") + "`: No such file or directory"},
        {[&] { h5::open_file(junk, h5::Mode::ReadWrite); }, "cannot open file `" + junk + "`: file signature not found"},
        {[&] { h5::open_file(junk, h5::Mode::ReadOnly); }, "cannot open file `" + junk + "`: file signature not found"},
        {[&] { h5::open_file(dir_.path().string(), h5::Mode::ReadOnly); },
         "cannot open file `" + dir_.path().string() + "`: Is a directory"},
        {[&] { h5::create_file(path("no/dir.h5")); },
         "cannot create file `" + path("no/dir.h5") + "`: No such file or directory"},
        {[&] { h5::Replacement r(path("no/dir.h5")); },
         "cannot create file `" + path("no/dir.h5") + "`: No such file or directory (os error 2)"},
    };
    for (const auto& [call, text] : cases) {
        try {
            call();
            ADD_FAILURE() << "no failure, expected: " << text;
        } catch (const IoFailure& e) {
            EXPECT_EQ(e.message(), text);
            ASSERT_NE(e.cause(), nullptr);
            EXPECT_EQ(e.message(), e.message().substr(0, e.message().find("`: ") + 3) + e.cause()->message());
        }
    }
    // A file open in this process cannot be created over; a replacement of it can.
    h5::create_file(path("open.h5")).close();
    auto ro = h5::open_file(path("open.h5"), h5::Mode::ReadOnly);
    EXPECT_THROW(h5::create_file(path("open.h5")), IoFailure);
    h5::Replacement r(path("open.h5"));
    r.commit();
}

// Paths that are no regular files are refused without blocking (a FIFO with no writer), naming the kind.
TEST_F(H5, OnlyRegularFilesAreOpenedForReading) {
    const std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::pair<std::string, std::string> cases[] = {
        {fifo, "cannot open file `" + fifo + "`: it is a FIFO, not a regular file"},
        {"/dev/null", "cannot open file `/dev/null`: it is a character device, not a regular file"},
    };
    for (const auto& [p, text] : cases) {
        try {
            h5::open_file(p, h5::Mode::ReadOnly);
            ADD_FAILURE() << "no failure, expected: " << text;
        } catch (const IoFailure& e) {
            EXPECT_EQ(e.message(), text);
        }
    }
}

// A file shortened in place while it is open for reading: the read that finds it ending before the
// length it had when it was opened fails naming it (contiguous and chunked values alike), where reading
// on would have returned zeros that were never written.
TEST_F(H5, AFileTruncatedWhileOpenFailsTheReadNamingIt) {
    const std::string p = path("t.h5");
    std::vector<double> v(std::size_t{1} << 20);  // 8 MiB per dataset
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 1.0 + static_cast<double>(i);
    for (const std::string name : {"contiguous", "chunked"}) {
        {
            h5::Replacement out(p);
            for (const std::string each : {"contiguous", "chunked"}) {
                h5::DatasetBuilder b(h5::Element::Float64, {v.size()});
                if (each == "chunked") b.chunk({std::uint64_t{1} << 16});
                auto ds = b.create(out.file(), each);
                h5::write(ds, std::span<const double>(v));
                ds.close();
            }
            out.commit();
        }
        auto f = h5::open_file(p, h5::Mode::ReadOnly);
        auto ds = h5::open_dataset(f, name);
        // Into the middle of the contiguous values (the first dataset), or of the chunks (the second).
        const auto size = fs::file_size(p);
        ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(name == "contiguous" ? size / 4 : 3 * size / 4)), 0);
        try {
            (void)h5::read_float64(ds);
            ADD_FAILURE() << name << ": the read of a truncated file succeeded";
        } catch (const IoFailure& e) {
            const std::string want = "cannot read dataset `/" + name + "`: file `" + p +
                                     "` was truncated while it was read: it ends at byte ";
            EXPECT_EQ(e.message().substr(0, want.size()), want) << e.message();
            EXPECT_NE(e.message().find("bytes it held when it was opened"), std::string::npos) << e.message();
        }
    }
    // A text the layer reads from the file's bytes itself (a variable-length text in a global heap
    // collection written after the values) fails the same way.
    {
        h5::Replacement out(p);
        auto ds = h5::DatasetBuilder(h5::Element::Float64, {v.size()}).create(out.file(), "values");
        h5::write(ds, std::span<const double>(v));
        ds.close();
        h5::write_string_attribute(out.file(), "title", kUtf8);
        out.commit();
    }
    auto f = h5::open_file(p, h5::Mode::ReadOnly);
    ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(fs::file_size(p) / 2)), 0);
    try {
        (void)h5::read_string_attribute(f, "title");
        ADD_FAILURE() << "the text of a truncated file was read";
    } catch (const IoFailure& e) {
        const std::string want =
            "cannot read attribute `title` of `/`: file `" + p + "` was truncated while it was read: it ends at byte ";
        EXPECT_EQ(e.message().substr(0, want.size()), want) << e.message();
    }
}

// Whether this file system gives a change made after a look at the modification time a new time (Linux
// 6.13 and later on ext4, xfs, btrfs, tmpfs); with coarse times, bytes written back as they were within
// one clock tick leave the time as it was.
bool fine_grained_times(const std::string& p) {
    const int fd = ::open(p.c_str(), O_RDWR);
    struct stat a {}, b {};
    char byte = 0;
    const bool ok = fd >= 0 && ::pread(fd, &byte, 1, 0) == 1 && ::fstat(fd, &a) == 0 && ::pwrite(fd, &byte, 1, 0) == 1 &&
                    ::fstat(fd, &b) == 0 &&
                    (a.st_mtim.tv_sec != b.st_mtim.tv_sec || a.st_mtim.tv_nsec != b.st_mtim.tv_nsec);
    if (fd >= 0) ::close(fd);
    return ok;
}

// A whole read ends with `check_unchanged`: a file changed in place after it was opened is refused naming
// it, whether its length changed or only its modification time (its first bytes written back as they
// were); a file renamed over the path, or read by another reader meanwhile, is not changed.
TEST_F(H5, AWholeReadEndsWithTheFileAsItWasOpened) {
    const std::string p = path("c.h5"), other = path("o.h5");
    const std::vector<double> v(4096, 2.5);
    const auto write = [&](const std::string& target) {
        h5::Replacement out(target);
        h5::write_scalar(out.file(), "n", std::int32_t{3});
        auto ds = h5::DatasetBuilder(h5::Element::Float64, {v.size()}).create(out.file(), "x");
        h5::write(ds, std::span<const double>(v));
        ds.close();
        out.commit();
    };
    const auto rewrite = [&](off_t at, std::size_t n, bool grow) {
        const int fd = ::open(p.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        std::vector<char> bytes(n);
        ASSERT_EQ(::pread(fd, bytes.data(), n, at), static_cast<ssize_t>(n));
        ASSERT_EQ(::pwrite(fd, bytes.data(), n, grow ? static_cast<off_t>(fs::file_size(p)) : at), static_cast<ssize_t>(n));
        ::close(fd);
    };
    struct Case {
        std::string name;
        std::function<void()> change;
        std::string text;  // the failure's text after "file `p` was ", "" when the read stands
    };
    const std::vector<Case> cases = {
        {"its first bytes written back", [&] { rewrite(0, 8, false); },
         "changed while it was read: it was modified after it was opened"},
        {"truncated", [&] { ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(fs::file_size(p) - 100)), 0); },
         "truncated while it was read: it ends at byte "},
        {"grown", [&] { rewrite(0, 16, true); }, "changed while it was read: it holds "},
        {"renamed over", [&] { write(other), fs::rename(other, p); }, ""},
        {"read by another reader", [&] { (void)h5::read_float64(h5::open_dataset(h5::open_file(p, h5::Mode::ReadOnly), "x")); }, ""},
    };
    write(p);
    const bool fine = fine_grained_times(p);
    for (const auto& c : cases) {
        if (c.name == "its first bytes written back" && !fine) continue;  // the file system cannot show it
        write(p);
        const auto f = h5::open_file(p, h5::Mode::ReadOnly);
        const auto got = h5::read_float64(h5::open_dataset(f, "x"));
        EXPECT_EQ(plain(got.values), v) << c.name;
        c.change();
        try {
            h5::check_unchanged(f);
            EXPECT_EQ(c.text, "") << c.name << ": the change was not seen";
        } catch (const IoFailure& e) {
            const std::string want = "file `" + p + "` was " + c.text;
            EXPECT_NE(c.text, "") << c.name << ": " << e.message();
            EXPECT_EQ(e.message().substr(0, want.size()), want) << c.name << ": " << e.message();
        }
    }
}

// A step of a whole read that fails (`whole_read`) reports the file's change when the file changed since it
// was opened, with the step's failure as the cause (what the step found may not be in the file); in a file
// that did not change, the step's own failure, naming the file in its innermost cause when none of its
// messages does. A request beyond the machine's memory in a changed file is the change too.
TEST_F(H5, AFailedStepOfAWholeReadTellsTheChangeAndNamesTheFile) {
    const std::string p = path("w.h5");
    {
        h5::Replacement out(p);
        h5::write_scalar(out.file(), "n", std::int32_t{3});
        out.commit();
    }
    if (!fine_grained_times(p)) GTEST_SKIP() << "the file system keeps coarse times";
    const auto touch = [&] {
        const int fd = ::open(p.c_str(), O_RDWR);
        char byte = 0;
        ASSERT_TRUE(fd >= 0 && ::pread(fd, &byte, 1, 0) == 1 && ::pwrite(fd, &byte, 1, 0) == 1);
        ::close(fd);
    };
    const std::string named = "`" + p + "`";
    struct Case {
        std::string name;
        bool changed;
        std::function<void()> step;
        std::vector<std::string> chain;  // the messages, outermost first ("*" ends with the file's name)
    };
    const std::vector<Case> cases = {
        {"unchanged, no cause", false, [] { throw IoFailure("Missing /df_tensors group"); },
         {"Missing /df_tensors group", "cannot read file " + named + ": Missing /df_tensors group",
          "Missing /df_tensors group"}},
        {"unchanged, with causes", false,
         [] { throw IoFailure("Failed to open /metadata group", IoFailure("group `/metadata` not found")); },
         {"Failed to open /metadata group", "cannot read file " + named + ": group `/metadata` not found",
          "group `/metadata` not found"}},
        {"unchanged, named already", false,
         [&] { throw IoFailure("cannot read dataset `/x`: bad", IoFailure("cannot read file " + named + ": bad")); },
         {"cannot read dataset `/x`: bad", "cannot read file " + named + ": bad"}},
        {"changed", true, [] { throw IoFailure("cannot look up `/x`"); },
         {"file " + named + " was changed while it was read: it was modified after it was opened",
          "cannot look up `/x`"}},
    };
    for (const auto& c : cases) {
        const auto f = h5::open_file(p, h5::Mode::ReadOnly);
        if (c.changed) touch();
        try {
            h5::whole_read(f, c.step);
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const IoFailure& e) {
            std::vector<std::string> chain;
            for (const IoFailure* x = &e; x != nullptr; x = x->cause()) chain.push_back(x->message());
            EXPECT_EQ(chain, c.chain) << c.name;
        }
    }
    // A size read from a changing file: the change; from one that did not change: the request itself.
    for (const bool changed : {false, true}) {
        const auto f = h5::open_file(p, h5::Mode::ReadOnly);
        if (changed) touch();
        try {
            h5::whole_read(f, [] { throw tavrel::memory::TooLarge("argument 'filename' needs 9 bytes"); });
        } catch (const tavrel::memory::TooLarge& e) {
            EXPECT_FALSE(changed) << e.what();
        } catch (const IoFailure& e) {
            EXPECT_TRUE(changed) << e.message();
            EXPECT_EQ(e.message(), "file " + named + " was changed while it was read: it was modified after it was opened");
            ASSERT_NE(e.cause(), nullptr);
            EXPECT_EQ(e.cause()->message(), "argument 'filename' needs 9 bytes");
        }
    }
}

// A descriptor kept from a read (`duplicate_descriptor`) opens that very file (`open_descriptor`), even
// after another file was renamed over the path.
TEST_F(H5, AKeptDescriptorOpensTheFileItHolds) {
    const std::string p = path("d.h5");
    const auto write = [&](double x) {
        h5::Replacement out(p);
        h5::write_scalar(out.file(), "x", x);
        out.commit();
    };
    write(1.0);
    tavrel::io::Descriptor kept;
    {
        auto f = h5::open_file(p, h5::Mode::ReadOnly);
        kept = h5::duplicate_descriptor(f);
    }
    ASSERT_TRUE(kept);
    write(2.0);
    EXPECT_EQ(h5::read_float64_scalar(h5::open_descriptor(kept.get(), p), "x"), 1.0);
    EXPECT_EQ(h5::read_float64_scalar(h5::open_file(p, h5::Mode::ReadOnly), "x"), 2.0);
}

// A link that exists must lead to an object of this file: a soft link to nothing is an error, not an
// absence; a soft link to a dataset is followed.
TEST_F(H5, ExistsRefusesLinksThatLeadNowhere) {
    const std::string p = path("links.h5");
    {
        h5::Replacement out(p);
        h5::write_scalar(out.file(), "x", 1.5);
        h5::Guard g;
        ASSERT_GE(H5Lcreate_soft("/x", out.file().id(), "to_x", H5P_DEFAULT, H5P_DEFAULT), 0);
        ASSERT_GE(H5Lcreate_soft("/nowhere", out.file().id(), "dangling", H5P_DEFAULT, H5P_DEFAULT), 0);
        out.commit();
    }
    auto f = h5::open_file(p, h5::Mode::ReadOnly);
    EXPECT_TRUE(h5::exists(f, "to_x"));
    EXPECT_EQ(h5::read_float64_scalar(f, "to_x"), 1.5);
    EXPECT_FALSE(h5::exists(f, "missing"));
    for (const char* name : {"dangling", "dangling/y"}) {
        try {
            (void)h5::exists(f, name);
            ADD_FAILURE() << name;
        } catch (const IoFailure& e) {
            EXPECT_EQ(e.message(), "`/dangling` is a soft link that leads to no object of this file") << name;
        }
    }
}

TEST_F(H5, ReplacementLeavesTheOldFileUntilCommit) {
    const std::string p = path("keep.h5");
    write_every_kind(p);
    const std::string before = slurp(p);
    try {
        h5::Replacement out(p);
        h5::write_scalar(out.file(), "x", 1.0);
        throw IoFailure("stop");
    } catch (const IoFailure&) {
    }
    EXPECT_EQ(slurp(p), before);
    {
        h5::Replacement out(p);
        auto g = h5::create_group(out.file(), "g");
        try {
            out.commit();
            ADD_FAILURE();
        } catch (const IoFailure& e) {
            EXPECT_EQ(e.message(), "cannot commit file `" + p + "`: 1 of its objects are still open");
        }
    }
    EXPECT_EQ(slurp(p), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);  // no temporaries left
    {
        h5::Replacement out(p);
        h5::write_scalar(out.file(), "x", 1.0);
        out.commit();
    }
    auto f = h5::open_file(p, h5::Mode::ReadOnly);
    EXPECT_EQ(h5::read_float64_scalar(f, "x"), 1.0);
    EXPECT_FALSE(h5::exists(f, "results"));
}

// A write that fails part-way (here at the file-size limit; each test runs in its own process) releases
// everything it opened: no file stays open in the library, the temporary is gone, and the next write of
// the process succeeds.
TEST_F(H5, AFailedWriteLeavesNothingOpen) {
    const std::string p = path("big.h5");
    std::vector<double> v(1 << 18);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i) * 1.000001;
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 1 << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    try {
        h5::Replacement out(p);
        auto ds = h5::DatasetBuilder(h5::Element::Float64, {v.size()}).create(out.file(), "v");
        h5::write(ds, std::span<const double>(v));
        ds.close();
        out.commit();
        ADD_FAILURE();
    } catch (const IoFailure& e) {
        EXPECT_NE(e.message().find("File too large"), std::string::npos) << e.message();
    }
    {
        const auto g = h5::lock();
        EXPECT_EQ(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL), 0);
    }
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 0);
    {
        h5::Replacement out(p);
        h5::write_scalar(out.file(), "x", 2.0);
        out.commit();
    }
    auto f = h5::open_file(p, h5::Mode::ReadOnly);
    EXPECT_EQ(h5::read_float64_scalar(f, "x"), 2.0);
}

// The same when the data is written and only the commit fails: the limit is set at the file's size
// after many groups were made, so the library's last writes (its cached metadata, at flush and close)
// fail. A close that fails on I/O may not leave the file open in the library.
TEST_F(H5, ACommitThatFailsOnItsLastWritesLeavesNothingOpen) {
    const std::string p = path("late.h5");
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    for (int round = 0; round < 3; ++round) {
        try {
            h5::Replacement out(p);
            std::vector<double> v(1 << 16, 1.5);
            auto ds = h5::DatasetBuilder(h5::Element::Float64, {v.size()}).create(out.file(), "v");
            h5::write(ds, std::span<const double>(v));
            ds.close();
            for (int i = 0; i < 50; ++i) h5::create_group(out.file(), "g" + std::to_string(i));
            rlimit small = old;
            small.rlim_cur = fs::file_size(fs::directory_iterator(dir_.path())->path());
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
            out.commit();
            ADD_FAILURE();
        } catch (const IoFailure& e) {
            EXPECT_NE(e.message().find("File too large"), std::string::npos) << e.message();
        }
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
        {
            const auto g = h5::lock();
            EXPECT_EQ(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL), 0) << "round " << round;
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 0);
    }
    {
        h5::Replacement out(p);
        h5::write_scalar(out.file(), "x", 3.0);
        out.commit();
    }
    auto f = h5::open_file(p, h5::Mode::ReadOnly);
    EXPECT_EQ(h5::read_float64_scalar(f, "x"), 3.0);
}

TEST_F(H5, ThreadsWriteAndReadDifferentFiles) {
    constexpr int kThreads = 6;
    std::vector<std::thread> threads;
    std::vector<int> good(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string p = path("t" + std::to_string(t) + ".h5");
            for (int round = 0; round < 10; ++round) {
                std::vector<double> v(300);
                for (std::size_t i = 0; i < v.size(); ++i) v[i] = t * 1000.0 + round + static_cast<double>(i);
                {
                    h5::Replacement out(p);
                    auto ds = h5::DatasetBuilder(h5::Element::Float64, {100, 3})
                                  .chunk({64, 3}).shuffle().deflate(6).fletcher32()
                                  .create(out.file(), "v");
                    h5::write(ds, std::span<const double>(v));
                    h5::write_string_attribute(ds, "owner", "thread " + std::to_string(t));
                    ds.close();
                    out.commit();
                }
                auto f = h5::open_file(p, h5::Mode::ReadOnly);
                auto ds = h5::open_dataset(f, "v");
                good[t] += plain(h5::read_float64(ds).values) == v &&
                           h5::read_string_attribute(ds, "owner") == "thread " + std::to_string(t);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], 10) << "thread " << t;
}
