/*
 * Builds the provenance of a new record, formats a UtcTime as calendar text and maps calculation
 * kinds to and from their names. create_metadata gathers the clock time, USER, the host name and a
 * random version-4 UUID. A text taken from the environment or the host is kept only when
 * valid_utf8 accepts it; otherwise its field stays none.
 */
#include "io/record.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "io/error.hpp"
#include "version.hpp"

namespace tavrel::io {

namespace {

// Indexed by the CalculationType value, so this order must match the enum's declaration order.
constexpr const char* kTypeNames[] = {"G0W0", "EvGW", "ScGW", "BSE", "GWBSE"};

std::optional<std::string> host_name() {
    long limit = ::sysconf(_SC_HOST_NAME_MAX);
    // sysconf gives -1 when no limit is known; any value below 256 is raised to 255.
    if (limit < 256) limit = 255;
    std::vector<char> buf(static_cast<std::size_t>(limit) + 1, '\0');
    // Only limit bytes are offered, in a buffer of limit + 1 zeros, so a terminating zero is
    // present even if the name is truncated. strnlen bounds the copy.
    if (::gethostname(buf.data(), static_cast<std::size_t>(limit)) != 0) return std::nullopt;
    std::string name(buf.data(), ::strnlen(buf.data(), buf.size()));
    if (!valid_utf8(name)) return std::nullopt;
    return name;
}

void random_bytes(unsigned char* out, std::size_t n) {
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked, so the loop resumes from the offset reached.
    // EINTR retries, and ENOSYS leaves the remaining bytes to /dev/urandom below.
    while (got < n) {
        const ssize_t r = ::getrandom(out + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOSYS) break;
            throw IoFailure(std::string("could not retrieve random bytes for uuid: ") + std::strerror(errno));
        }
        got += static_cast<std::size_t>(r);
    }
    if (got == n) return;
    std::ifstream dev("/dev/urandom", std::ios::binary);
    dev.read(reinterpret_cast<char*>(out + got), static_cast<std::streamsize>(n - got));
    if (!dev) throw IoFailure("could not retrieve random bytes for uuid: /dev/urandom could not be read");
}

std::string new_uuid_v4() {
    unsigned char b[16];
    random_bytes(b, sizeof b);
    // Puts 4 in the top nibble of byte 6 (the version) and binary 10 in the top two bits of byte 8
    // (the variant), as a version-4 UUID requires.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 hex groups, 36 characters in
        // all.
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(hex[b[i] >> 4]);
        s.push_back(hex[b[i] & 0x0F]);
    }
    return s;
}

// Proleptic Gregorian calendar date of a day count since 1970-01-01.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    // Years are counted from March, so the leap day falls last; 146097 is the number of days in
    // 400 years. For z = 0: z becomes 719468, era 4, doe 135080, yoe 369, y 1969, doy 306 and mp
    // 10, so d = 1 and m = 1. Since m <= 2, y moves to 1970, giving 1970-01-01.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

}  // namespace

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    while (i < s.size()) {
        const unsigned char c = p[i];
        std::size_t len = 0;
        std::uint32_t cp = 0;
        // The lead byte gives the sequence length. A stray continuation byte (0x80 to 0xBF), or
        // 0xF8 and above, reaches the final else and fails.
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // For example, C0 80 decodes to 0 in two bytes, an overlong form, and fails. ED A0 80
        // decodes to 0xD800, a surrogate, and fails too.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

const char* calculation_type_name(CalculationType t) noexcept { return kTypeNames[static_cast<int>(t)]; }

std::optional<CalculationType> calculation_type_from_name(std::string_view text) noexcept {
    for (int k = 0; k < 5; ++k)
        if (text == kTypeNames[k]) return static_cast<CalculationType>(k);
    return std::nullopt;
}

std::string format_timestamp(const UtcTime& t, bool zulu) {
    // Division truncates toward zero, so a negative remainder is moved into the previous day: -1 s
    // gives days -1 and secs 86399, that is 1969-12-31T23:59:59.
    std::int64_t days = t.seconds / 86400, secs = t.seconds % 86400;
    if (secs < 0) secs += 86400, --days;
    std::int64_t y = 0;
    unsigned mo = 0, d = 0;
    civil_from_days(days, y, mo, d);
    if (y < 0 || y > 9999) throw IoFailure("timestamp year out of range");
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), mo, d,
                          static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                          static_cast<long long>(secs % 60));
    std::string s(buf, static_cast<std::size_t>(n));
    const std::uint32_t ns = t.nanos;
    if (ns != 0) {
        // For example, 500000000 ns gives .500, 1000 gives .000001 and 1500 gives .000001500.
        if (ns % 1000000 == 0)
            n = std::snprintf(buf, sizeof buf, ".%03u", ns / 1000000);
        else if (ns % 1000 == 0)
            n = std::snprintf(buf, sizeof buf, ".%06u", ns / 1000);
        else
            n = std::snprintf(buf, sizeof buf, ".%09u", ns);
        s.append(buf, static_cast<std::size_t>(n));
    }
    s += zulu ? "Z" : "+00:00";
    return s;
}

Metadata create_metadata() {
    Metadata m;
    m.tavrel_version = kVersion;
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // A clock before the epoch is refused, so every fresh timestamp has non-negative seconds.
    if (ts.tv_sec < 0) throw IoFailure("system time before Unix epoch");
    m.timestamp = {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
    // The field stays none when USER is unset or not valid UTF-8. git_commit, parent_uuid and
    // custom keep their empty defaults.
    if (const char* user = std::getenv("USER"); user != nullptr && valid_utf8(user)) m.user = std::string(user);
    m.hostname = host_name();
    m.uuid = new_uuid_v4();
    return m;
}

TavrelData create_record(MoleculeInput molecule, BasisSetData basis, CalculationParams parameters) {
    // results is never assigned, so it keeps the default CalculationResults value.
    TavrelData r;
    r.metadata = create_metadata();
    r.molecule = std::move(molecule);
    r.basis = std::move(basis);
    r.parameters = std::move(parameters);
    return r;
}

}  // namespace tavrel::io
