/*
 * Maps each error kind to a name and a message prefix through one table indexed by the kind's
 * value, builds the cached what() text of a CoreError, and renders the debug form, whose messages
 * are quoted by walking the text one UTF-8 code point at a time and escaping what would not print.
 */
#include "common/error.hpp"

#include <cstdio>

namespace tavrel {

namespace {
struct KindInfo {
    const char* name;
    const char* prefix;
};
// Entries must stay in the order of CoreError::Kind: kind_name and kind_prefix index this array by
// the enum's numeric value without any lookup.
constexpr KindInfo kKinds[] = {
    {"InvalidInput", "Invalid input: "},
    {"DimensionMismatch", "Dimension mismatch: "},
    {"ConvergenceFailed", "Convergence failed: "},
    {"NumericalError", "Numerical error: "},
    {"IoError", "IO error: "},
    {"SerializationError", "Serialization error: "},
    {"NotImplemented", "Not implemented: "},
    {"ConvergenceError", "Convergence error: "},
    {"PhysicsError", "Physics error: "},
    {"PythonError", "Python interop error: "},
    {"ParallelizationError", "Parallelization error: "},
    {"RankDeficiency", "Rank deficiency detected: "},
    {"RuntimeError", "Runtime error: "},
    {"ValidationError", "Validation error: "},
    {"IOError", "IO error occurred: "},
    {"DeprecatedMethod", "Deprecated method: "},
};

// Decodes one UTF-8 code point starting at text[i]; advances i. Invalid bytes decode as themselves.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    // The lead byte alone sets the length, e.g. 0xC3 0xA9 gives len 2 and cp (0x03 << 6) | 0x29 =
    // 0xE9; a stray continuation byte or an unknown lead byte is taken as a one-byte character
    // whose value is the byte itself.
    int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text falls back to one byte, so the loop below never
    // reads past the end.
    if (i + len > text.size()) len = 1;
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += len;
    return cp;
}

// Characters that do not print: the control characters of Latin-1 and the Unicode format/separator
// code points that a terminal shows as nothing.
bool is_unprintable(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return true;
    if (cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
        (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF)
        return true;
    return false;
}
}  // namespace

const char* kind_name(CoreError::Kind kind) noexcept { return kKinds[static_cast<int>(kind)].name; }
const char* kind_prefix(CoreError::Kind kind) noexcept { return kKinds[static_cast<int>(kind)].prefix; }

CoreError::CoreError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {
    // Cached here so that what(), which is noexcept, only hands out a pointer into an already
    // built string.
    what_ = text();
}

CoreError CoreError::rank_deficiency(std::string message, std::uint64_t rank, std::uint64_t full_rank) {
    CoreError e(Kind::RankDeficiency, std::move(message));
    e.rank_ = rank;
    e.full_rank_ = full_rank;
    // Rebuilt because the constructor formatted the text while rank and full rank were still zero.
    e.what_ = e.text();
    return e;
}

std::string CoreError::text() const {
    std::string out = kind_prefix(kind_);
    out += message_;
    if (kind_ == Kind::RankDeficiency)
        out += " (rank=" + std::to_string(rank_) + "/" + std::to_string(full_rank_) + ")";
    return out;
}

std::string quote_debug(std::string_view text) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t cp = next_code_point(text, i);
        switch (cp) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case 0: out += "\\0"; break;
            default:
                if (is_unprintable(cp)) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
                    out += buf;
                } else {
                    // Copies the original bytes of the code point, so printable multi-byte
                    // characters and undecodable bytes pass through unchanged.
                    out.append(text.substr(start, i - start));
                }
        }
    }
    out += '"';
    return out;
}

std::string CoreError::debug(bool pretty) const {
    std::string out = kind_name(kind_);
    if (kind_ == Kind::RankDeficiency) {
        const std::string items[3] = {"message: " + quote_debug(message_), "rank: " + std::to_string(rank_),
                                      "full_rank: " + std::to_string(full_rank_)};
        if (pretty) {
            out += " {\n";
            for (const auto& it : items) out += "    " + it + ",\n";
            out += "}";
        } else {
            out += " { " + items[0] + ", " + items[1] + ", " + items[2] + " }";
        }
        return out;
    }
    if (pretty)
        out += "(\n    " + quote_debug(message_) + ",\n)";
    else
        out += "(" + quote_debug(message_) + ")";
    return out;
}

}  // namespace tavrel
