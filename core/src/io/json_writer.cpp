#include "io/json_writer.hpp"

#include <cmath>

#include "common/numfmt.hpp"

namespace tavrel::io::json {

void append_escaped(std::string& out, std::string_view text) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    std::size_t start = 0;
    for (std::size_t k = 0; k < text.size(); ++k) {
        const auto c = static_cast<unsigned char>(text[k]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text, start, k - start);
        start = k + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0x0F];
        }
    }
    out.append(text, start, text.size() - start);
    out += '"';
}

void Writer::new_line() {
    out_ += has_value_ ? ",\n" : "\n";
    out_.append(static_cast<std::size_t>(2 * level_), ' ');
    has_value_ = true;
}

void Writer::key(std::string_view name) {
    new_line();
    append_escaped(out_, name);
    out_ += ": ";
}

void Writer::element() { new_line(); }

void Writer::open(char c) {
    out_ += c;
    ++level_;
    has_value_ = false;
}

void Writer::close(char c) {
    --level_;
    if (has_value_) {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(2 * level_), ' ');
    }
    out_ += c;
    // The container just closed is an entry of the one around it.
    has_value_ = true;
}

void Writer::number(double v) {
    if (!std::isfinite(v)) {
        out_ += "null";
        return;
    }
    out_ += numfmt::json(v);
}

}  // namespace tavrel::io::json
