// The structures of a file opened for reading, walked from its bytes before the library decodes them.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "io/h5_checks.hpp"

namespace tavrel::io::h5 {

namespace {

// The groups of a file in the original format (superblock version 0 or 1): every symbol-table group
// reachable from the root keeps its link names in a local heap and its members in a B-tree of symbol
// nodes. The library trusts a heap's sizes (a damaged size can make it write outside its buffers), so a
// read-only open first walks these structures from the file's bytes and refuses a heap or node whose
// sizes, counts or addresses do not fit the file. Files in later formats are left to the library, once
// their superblock is whole: a file that ends inside any superblock is refused as cut short.
class GroupHeapCheck {
public:
    GroupHeapCheck(const RawFile& f, std::string path) : f_(f), path_(std::move(path)) {}

    void run() {
        static const unsigned char signature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
        std::uint64_t at = 0;
        unsigned char sb[128] = {};
        for (;; at = at == 0 ? 512 : at * 2) {
            if (at >= f_.size) return;  // no superblock: the library's open refuses the file
            const auto have = static_cast<std::size_t>(std::min<std::uint64_t>(8, f_.size - at));
            if (!read_at(f_, at, sb, have)) return;
            if (std::memcmp(sb, signature, have) != 0) continue;
            if (have < 8) bad("its superblock is cut short");  // the file ends inside the signature
            break;
        }
        // A file that ends inside the superblock's fixed fields: the library would decode the zeros it is
        // given past the end ("bad byte number in an address").
        const std::uint64_t left = f_.size - at;
        const auto holds = [&](std::uint64_t n) {
            if (left < n) bad("its superblock is cut short");
        };
        holds(10);
        if (!read_at(f_, at, sb, 10)) return;
        if (sb[8] == 2 || sb[8] == 3) {
            // Versions 2 and 3: the sizes, the flags, four addresses and a checksum; no symbol-table root.
            if (sb[9] == 2 || sb[9] == 4 || sb[9] == 8) holds(12 + 4 * std::uint64_t{sb[9]} + 4);
            return;
        }
        if (sb[8] > 1) return;  // a version the library refuses itself
        holds(24);
        if (!read_at(f_, at, sb, 24)) return;
        const unsigned offsets = sb[13], lengths = sb[14];
        if ((offsets != 2 && offsets != 4 && offsets != 8) || (lengths != 2 && lengths != 4 && lengths != 8))
            bad("its superblock gives address or length sizes outside 2, 4 and 8");
        f_.sizeof_addr = offsets;
        f_.sizeof_size = lengths;
        leaf_k_ = little_endian(sb + 16, 2);
        node_k_ = little_endian(sb + 18, 2);
        const std::size_t fixed = sb[8] == 1 ? 28 : 24;
        const std::size_t entry = 2 * offsets + 8 + 16;
        const std::size_t total = fixed + 4 * offsets + entry;
        if (!read_at(f_, at, sb, total)) bad("its superblock is cut short");
        f_.base = little_endian(sb + fixed, offsets);
        // The walk keeps its own list of entries still to visit instead of descending into each group it
        // meets: groups may nest to any depth, and no depth may exhaust the stack.
        pending_.emplace_back(sb + fixed + 4 * offsets, sb + fixed + 4 * offsets + entry);
        while (!pending_.empty()) {
            const std::vector<unsigned char> e = std::move(pending_.back());
            pending_.pop_back();
            group_entry(e.data());
        }
    }

private:
    [[noreturn]] void bad(const std::string& why) const {
        throw IoFailure("cannot open file " + quoted(path_) + ": " + why);
    }

    std::uint64_t addr(const unsigned char* p) const { return little_endian(p, f_.sizeof_addr); }
    std::uint64_t length(const unsigned char* p) const { return little_endian(p, f_.sizeof_size); }
    bool undefined(std::uint64_t a) const {
        return f_.sizeof_addr == 8 ? a == ~std::uint64_t{0} : a == (std::uint64_t{1} << (8 * f_.sizeof_addr)) - 1;
    }

    // The absolute offset of a structure of `size` bytes at relative address `a`, checked to lie in the file.
    std::uint64_t place(std::uint64_t a, std::uint64_t size, const char* what) const {
        std::uint64_t start = 0, end = 0;
        if (__builtin_add_overflow(f_.base, a, &start) || __builtin_add_overflow(start, size, &end) || end > f_.size)
            bad(std::string("its ") + what + " at " + std::to_string(a) + " lies beyond the end of the file");
        return start;
    }

    void count_visit() {
        if (++visits_ > 100000) bad("its group structures hold more nodes than this reader follows");
    }

    // A symbol-table entry: its object header is checked, and a group cached with its B-tree and heap
    // addresses is walked.
    void group_entry(const unsigned char* e) {
        const std::size_t o = f_.sizeof_addr;
        const std::uint64_t header = addr(e + o);
        if (!undefined(header) && headers_.insert(header).second) object_header(header);
        if (little_endian(e + 2 * o, 4) != 1) return;
        const std::uint64_t btree = addr(e + 2 * o + 8), heap = addr(e + 2 * o + 8 + o);
        // The cached addresses are the ones the library follows: they must be those of the group's header.
        if (const auto it = tables_.find(header);
            it != tables_.end() && (it->second.first != btree || it->second.second != heap))
            bad("its group at " + std::to_string(header) + " caches a B-tree or heap its header does not name");
        if (!seen_.insert(heap).second) return;
        count_visit();
        const std::uint64_t heap_size = local_heap(heap);
        tree(btree, heap_size, 0);
    }

    // Checks the local heap at `a`; its data segment size.
    std::uint64_t local_heap(std::uint64_t a) {
        const std::size_t size = 8 + 2 * f_.sizeof_size + f_.sizeof_addr;
        unsigned char h[64] = {};
        if (!read_at(f_, place(a, size, "local heap"), h, size) || std::memcmp(h, "HEAP", 4) != 0 || h[4] != 0)
            bad("its local heap at " + std::to_string(a) + " is not a heap");
        const std::uint64_t data_size = length(h + 8), free_list = length(h + 8 + f_.sizeof_size);
        const std::uint64_t data = addr(h + 8 + 2 * f_.sizeof_size);
        const bool no_free = f_.sizeof_size == 8 ? free_list == ~std::uint64_t{0}
                                                 : free_list == (std::uint64_t{1} << (8 * f_.sizeof_size)) - 1;
        if (data_size > f_.size) bad("its local heap at " + std::to_string(a) + " has a data size larger than the file");
        place(data, data_size, "local heap data");
        if (!no_free && free_list >= data_size)
            bad("its local heap at " + std::to_string(a) + " has a free list outside its data");
        return data_size;
    }

    void tree(std::uint64_t a, std::uint64_t heap_size, unsigned depth) {
        if (undefined(a)) return;
        if (depth > 64) bad("its group B-tree is deeper than any file holds");
        count_visit();
        const std::size_t o = f_.sizeof_addr, l = f_.sizeof_size;
        const std::size_t head = 8 + 2 * o;
        unsigned char h[32] = {};
        if (!read_at(f_, place(a, head, "group B-tree node"), h, head) || std::memcmp(h, "TREE", 4) != 0 || h[4] != 0)
            bad("its group B-tree node at " + std::to_string(a) + " is not a group node");
        const unsigned level = h[5];
        const std::uint64_t used = little_endian(h + 6, 2);
        if (used > 2 * std::max<std::uint64_t>(node_k_, 1))
            bad("its group B-tree node at " + std::to_string(a) + " holds more entries than the file allows");
        const std::size_t body = (used + 1) * l + used * o;
        std::vector<unsigned char> b(body);
        const std::uint64_t start = place(a, head + body, "group B-tree node");
        if (!read_at(f_, start + head, b.data(), body))
            bad("its group B-tree node at " + std::to_string(a) + " is cut short");
        // Keys are offsets of link names in the group's heap, which the library's lookup reads unchecked.
        for (std::uint64_t k = 0; k <= used; ++k)
            if (length(b.data() + k * (l + o)) >= std::max<std::uint64_t>(heap_size, 1))
                bad("its group B-tree node at " + std::to_string(a) + " has a key outside its heap");
        for (std::uint64_t k = 0; k < used; ++k) {
            const std::uint64_t child = addr(b.data() + l + k * (l + o));
            if (level > 0) tree(child, heap_size, depth + 1);
            else symbol_node(child, heap_size);
        }
    }

    void symbol_node(std::uint64_t a, std::uint64_t heap_size) {
        count_visit();
        unsigned char h[8] = {};
        if (!read_at(f_, place(a, 8, "symbol node"), h, 8) || std::memcmp(h, "SNOD", 4) != 0 || h[4] != 1)
            bad("its symbol node at " + std::to_string(a) + " is not a symbol node");
        const std::uint64_t n = little_endian(h + 6, 2);
        if (n > 2 * std::max<std::uint64_t>(leaf_k_, 1))
            bad("its symbol node at " + std::to_string(a) + " holds more entries than the file allows");
        const std::size_t entry = 2 * f_.sizeof_addr + 8 + 16;
        std::vector<unsigned char> e(n * entry);
        if (n && !read_at(f_, place(a, 8 + n * entry, "symbol node") + 8, e.data(), e.size()))
            bad("its symbol node at " + std::to_string(a) + " is cut short");
        for (std::uint64_t k = 0; k < n; ++k) {
            const unsigned char* p = e.data() + k * entry;
            if (addr(p) >= heap_size) bad("its symbol node at " + std::to_string(a) + " names a link outside its heap");
            pending_.emplace_back(p, p + entry);
        }
    }

    // A version-1 object header: every message of every chunk (continuations followed) inside its chunk,
    // and the messages the library decodes without bounds (dataspace, layout with its chunk index,
    // filter pipeline, attribute) fitting their sizes. Later versions are left to the library, whose readers check them.
    void object_header(std::uint64_t a) {
        unsigned char h[16] = {};
        if (!read_at(f_, place(a, 16, "object header"), h, 16)) bad("its object header at " + std::to_string(a) + " is cut short");
        if (h[0] != 1) return;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks = {{a + 16, little_endian(h + 8, 4)}};
        for (std::size_t c = 0; c < chunks.size(); ++c) {
            count_visit();
            if (c > 1000) bad("its object header at " + std::to_string(a) + " has more chunks than this reader follows");
            const auto [at, size] = chunks[c];
            if (size > (std::uint64_t{1} << 24)) bad("its object header at " + std::to_string(a) + " has a chunk too large");
            std::vector<unsigned char> b(size);
            if (!read_at(f_, place(at, size, "object header chunk"), b.data(), b.size()))
                bad("its object header at " + std::to_string(a) + " is cut short");
            for (std::uint64_t k = 0; k + 8 <= size;) {
                const std::uint64_t type = little_endian(&b[k], 2), msize = little_endian(&b[k + 2], 2);
                if (msize > size - k - 8) bad("its object header at " + std::to_string(a) + " has a message beyond its chunk");
                const unsigned char* m = b.data() + k + 8;
                const bool shared = (b[k + 4] & 0x02) != 0;
                if (type == 0x10) {
                    if (msize < f_.sizeof_addr + f_.sizeof_size) bad("its object header at " + std::to_string(a) + " has a damaged continuation");
                    chunks.emplace_back(addr(m), length(m + f_.sizeof_addr));
                } else if (type == 0x11 && msize >= 2 * f_.sizeof_addr) {
                    tables_[a] = {addr(m), addr(m + f_.sizeof_addr)};
                } else if (!shared && !message_fits(type, m, msize)) {
                    bad("its object header at " + std::to_string(a) + " has a damaged message of type " + std::to_string(type));
                }
                k += 8 + msize;
            }
        }
    }

    bool message_fits(std::uint64_t type, const unsigned char* m, std::uint64_t n) {
        if (type == 0x01) {  // dataspace
            if (n < 8) return false;
            if (m[0] != 1 && m[0] != 2) return false;
            const std::uint64_t rank = m[1], head = m[0] == 1 ? 8 : 4;
            const std::uint64_t per = f_.sizeof_size * ((m[2] & 1) ? 2 : 1);
            return rank <= H5S_MAX_RANK && head + rank * per <= n;
        }
        if (type == 0x08) {  // data layout, version 3
            if (n < 2 || m[0] != 3) return n >= 1 && (m[0] == 1 || m[0] == 2 || m[0] == 4);
            if (m[1] == 0) return n >= 4 && 4 + little_endian(m + 2, 2) <= n;
            if (m[1] == 1) return 2 + f_.sizeof_addr + f_.sizeof_size <= n;
            if (m[1] == 2) {
                if (n < 3) return false;
                const std::uint64_t dims = m[2];
                if (dims < 2 || dims > H5S_MAX_RANK + 1 || 3 + f_.sizeof_addr + 4 * dims > n) return false;
                std::vector<std::uint64_t> chunk(dims);
                for (std::uint64_t i = 0; i < dims; ++i) {
                    chunk[i] = little_endian(m + 3 + f_.sizeof_addr + 4 * i, 4);
                    if (chunk[i] == 0) return false;
                }
                chunk_tree(addr(m + 3), chunk, 0);
                return true;
            }
            return false;
        }
        if (type == 0x0C) {  // attribute: name, datatype and dataspace inside the message
            if (n < 8 || m[0] < 1 || m[0] > 3) return false;
            const auto pad = [&](std::uint64_t x) { return m[0] == 1 ? (x + 7) / 8 * 8 : x; };
            const std::uint64_t name = little_endian(m + 2, 2), type_size = little_endian(m + 4, 2),
                                space_size = little_endian(m + 6, 2);
            return name > 0 && (m[0] == 3 ? 9 : 8) + pad(name) + pad(type_size) + pad(space_size) <= n;
        }
        if (type == 0x0B) {  // filter pipeline
            if (n < 2 || (m[0] != 1 && m[0] != 2)) return false;
            const bool v1 = m[0] == 1;
            const std::uint64_t filters = m[1];
            if (filters > 32) return false;
            std::uint64_t at = v1 ? 8 : 2;
            for (std::uint64_t k = 0; k < filters; ++k) {
                if (at + 2 > n) return false;
                const std::uint64_t id = little_endian(m + at, 2);
                const bool named = v1 || id >= 256;
                const std::uint64_t fixed = named ? 8 : 6;
                if (at + fixed > n) return false;
                const std::uint64_t name = named ? little_endian(m + at + 2, 2) : 0;
                const std::uint64_t values = little_endian(m + at + fixed - 2, 2);
                at += fixed;
                if (name > n - at) return false;
                at += v1 ? (name + 7) / 8 * 8 : name;
                const std::uint64_t vbytes = 4 * (values + (v1 && values % 2 ? 1 : 0));
                if (at > n || vbytes > n - at) return false;
                at += vbytes;
            }
            return true;
        }
        return true;
    }

    // A chunk index (version-1 B-tree): every node inside the file, every key (the bounds too) at a
    // multiple of the chunk shape, a chunk's own key with a zero last (element) coordinate, as the
    // library's lookup needs to find it.
    void chunk_tree(std::uint64_t a, const std::vector<std::uint64_t>& chunk, unsigned depth) {
        if (undefined(a)) return;
        if (depth > 64) bad("its chunk B-tree is deeper than any file holds");
        count_visit();
        const std::size_t o = f_.sizeof_addr, head = 8 + 2 * o, key = 8 + 8 * chunk.size();
        unsigned char h[32] = {};
        if (!read_at(f_, place(a, head, "chunk B-tree node"), h, head) || std::memcmp(h, "TREE", 4) != 0 || h[4] != 1)
            bad("its chunk B-tree node at " + std::to_string(a) + " is not a chunk node");
        const unsigned level = h[5];
        const std::uint64_t used = little_endian(h + 6, 2);
        const std::size_t body = (used + 1) * key + used * o;
        std::vector<unsigned char> b(body);
        if (!read_at(f_, place(a, head + body, "chunk B-tree node") + head, b.data(), body))
            bad("its chunk B-tree node at " + std::to_string(a) + " is cut short");
        for (std::uint64_t k = 0; k <= used; ++k) {
            const unsigned char* p = b.data() + k * (key + o);
            for (std::size_t i = 0; i < chunk.size(); ++i) {
                const std::uint64_t off = little_endian(p + 8 + 8 * i, 8);
                if (off % chunk[i] != 0 || (k < used && i + 1 == chunk.size() && off != 0))
                    bad("its chunk B-tree node at " + std::to_string(a) + " has a damaged key");
            }
            if (k == used) break;
            const std::uint64_t child = addr(p + key);
            if (level > 0) chunk_tree(child, chunk, depth + 1);
            else if (little_endian(p, 4) == 0) bad("its chunk B-tree node at " + std::to_string(a) + " has an empty chunk");
            else place(child, little_endian(p, 4), "chunk");
        }
    }

    RawFile f_;
    std::string path_;
    std::uint64_t leaf_k_ = 4, node_k_ = 16;
    std::set<std::uint64_t> seen_, headers_;
    std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> tables_;  // header: B-tree, heap
    unsigned visits_ = 0;
    std::vector<std::vector<unsigned char>> pending_;  // symbol-table entries met and not yet visited
};

}  // namespace

void check_group_heaps(int fd, std::uint64_t size, const std::string& path) {
    RawFile f;
    f.fd = fd;
    f.size = size;
    f.name = path;
    try {
        GroupHeapCheck(f, path).run();
    } catch (const IoFailure& e) {
        // The walk's own refusals name the file already; a file shortened during it gets the same words.
        if (e.message().rfind("cannot open file ", 0) == 0) throw;
        throw file_failure("open", path, e);
    }
}

}  // namespace tavrel::io::h5
