/*
 * Builds the text line of one event. format_line writes the timestamp, the level column, the
 * target, the message and the fields in that order, and sends every string supplied by a caller
 * through append_escaped, which is what keeps the result on one line. Timestamps are computed here
 * from the seconds count with integer arithmetic, without the C library's calendar functions or a
 * time zone. Functions append to the caller's string, and only format_line clears it first.
 */
#include "logging_format.hpp"

#include <time.h>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace serin::log {

namespace {

// Characters that print nothing visible beyond the controls: the C1
// controls, format characters (soft hyphen, zero-width and directional
// marks, the byte-order mark, ...), the line and paragraph separators,
// private-use characters and noncharacters.
bool invisible(char32_t cp) noexcept {
    struct Range {
        char32_t first, last;
    };
    // Must stay in ascending order without overlaps, because the search gives up at the first
    // range that begins above cp.
    static constexpr Range RANGES[] = {
        {0x0080, 0x009f},   {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},
        {0x06dd, 0x06dd},   {0x070f, 0x070f},   {0x08e2, 0x08e2},   {0x180e, 0x180e},
        {0x200b, 0x200f},   {0x2028, 0x202e},   {0x2060, 0x2064},   {0x2066, 0x206f},
        {0xe000, 0xf8ff},   {0xfdd0, 0xfdef},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},
        {0x110bd, 0x110bd}, {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3},
        {0x1d173, 0x1d17a}, {0xe0001, 0xe0001}, {0xe0020, 0xe007f}, {0xf0000, 0x10ffff},
    };
    // The mask ignores the plane: 0x1fffe and 0x1ffff both give 0xfffe.
    if ((cp & 0xfffe) == 0xfffe) return true;  // U+xFFFE and U+xFFFF
    for (const Range& r : RANGES) {
        if (cp < r.first) return false;
        if (cp <= r.last) return true;
    }
    return false;
}

// Appends `s`, escaping what would break the line, style a terminal or hide
// in it: control characters (C0, DEL, C1), other invisible characters, and
// bytes that are not well-formed UTF-8. With `quoted`, also escapes quotes
// and backslashes.
void append_escaped(std::string& out, std::string_view s, bool quoted) {
    char esc[16];
    while (!s.empty()) {
        // Copy the run of bytes that need nothing in one piece.
        std::size_t run = 0;
        while (run < s.size()) {
            const auto c = static_cast<unsigned char>(s[run]);
            // Stops at DEL and at each byte of a multi-byte sequence, which the code below then
            // judges as a whole.
            if (c < 0x20 || c >= 0x7f || (quoted && (c == '"' || c == '\\'))) break;
            ++run;
        }
        out.append(s.data(), run);
        s.remove_prefix(run);
        if (s.empty()) break;

        const auto b = static_cast<unsigned char>(s[0]);
        // Quotes and backslashes get here only when quoted is set; otherwise the run above has
        // copied them.
        if (b < 0x80) {
            switch (b) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\0': out += "\\0"; break;
                default: out.append(esc, fmt::format_to(esc, "\\u{{{:x}}}", b));
            }
            s.remove_prefix(1);
            continue;
        }
        const std::size_t n = utf8::sequence_length(s);
        // Only one byte is consumed, so scanning resumes at the very next byte and valid text
        // after a bad byte survives.
        if (n == 0) {
            out.append(esc, fmt::format_to(esc, "\\x{{{:x}}}", b));
            s.remove_prefix(1);
            continue;
        }
        const char32_t cp = utf8::decode(s.data(), n);
        if (invisible(cp)) {
            out.append(esc, fmt::format_to(esc, "\\u{{{:x}}}", static_cast<std::uint32_t>(cp)));
        } else {
            out.append(s.data(), n);
        }
        s.remove_prefix(n);
    }
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// The proleptic Gregorian date of a day count from 1970-01-01.
Civil civil_from_days(std::int64_t z) noexcept {
    // Moves day 0 to 0000-03-01. Years counted from March have the leap day last, so it does not
    // shift the other months. Day 0 of the input becomes 719468: era 4, doe 135080, yoe 369, doy
    // 306, mp 10, which is January 1, 1970.
    z += 719468;
    // Division truncates toward zero, so negative values are shifted to round down: -1 gives era
    // -1 and doe 146096, not era 0 and a negative doe.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<std::uint64_t>(z - era * 146097);           // [0, 146096]
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);       // [0, 365]
    const std::uint64_t mp = (5 * doy + 2) / 153;                              // [0, 11]
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the March-based year, so they belong to the next calendar year.
    const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

// Writes the low `width` decimal digits of `v`, zero-padded.
char* put_digits(char* p, std::uint64_t v, int width) noexcept {
    // Fills from the right and drops digits beyond the width. The returned end lets calls be
    // chained; no terminator is written.
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return p + width;
}

constexpr std::string_view level_column(Level level) noexcept {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return " WARN";
        case Level::Info: return " INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "?????";
}

}  // namespace

std::optional<WallTime> wall_clock_now() noexcept {
    timespec ts{};
    if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return std::nullopt;
    return WallTime{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

void append_timestamp(std::string& out, std::optional<WallTime> when) {
    if (!when || when->nanoseconds >= 1'000'000'000u) {
        out += "<unknown time>";
        return;
    }
    std::int64_t days = when->seconds / 86400;
    std::int64_t second_of_day = when->seconds % 86400;
    // The remainder takes the sign of the dividend. For -1 second, days is 0 and the remainder -1;
    // the correction gives day -1 and second 86399, which is 1969-12-31T23:59:59.
    if (second_of_day < 0) {
        second_of_day += 86400;
        days -= 1;
    }
    const Civil date = civil_from_days(days);
    char buf[64];  // the longest: "-292277022657-01-27T08:29:52.000000Z"
    char* p = buf;
    if (date.year > 9999) {
        p = fmt::format_to(p, "+{}", date.year);
    } else if (date.year < 0) {
        p = fmt::format_to(p, "-{:04}", -date.year);  // |year| < 2^40: no overflow
    } else {
        // Only years 0 to 9999 get here, so four digits lose nothing.
        p = put_digits(p, static_cast<std::uint64_t>(date.year), 4);
    }
    const auto sod = static_cast<std::uint64_t>(second_of_day);
    *p++ = '-';
    p = put_digits(p, date.month, 2);
    *p++ = '-';
    p = put_digits(p, date.day, 2);
    *p++ = 'T';
    p = put_digits(p, sod / 3600, 2);
    *p++ = ':';
    p = put_digits(p, sod / 60 % 60, 2);
    *p++ = ':';
    p = put_digits(p, sod % 60, 2);
    *p++ = '.';
    // The range check at the top keeps this below 1000000, so six digits suffice: 678901234 ns is
    // written as 678901.
    p = put_digits(p, when->nanoseconds / 1000, 6);
    *p++ = 'Z';
    out.append(buf, p);
}

void format_line(std::string& out, std::optional<WallTime> when, const Event& event) {
    // Clearing keeps the capacity, so a caller that reuses its string seldom allocates.
    out.clear();
    append_timestamp(out, when);
    out += ' ';
    out += level_column(event.level);
    out += ' ';
    append_escaped(out, event.target, false);
    out += ": ";
    append_escaped(out, event.message, false);
    for (const Field& f : event.fields) {
        out += ' ';
        append_escaped(out, f.name, false);
        out += '=';
        switch (f.kind) {
            case Field::Kind::Text:
                out += '"';
                // Quotes and backslashes must be escaped here, since a bare quote would end the
                // value early.
                append_escaped(out, f.str, true);
                out += '"';
                break;
            case Field::Kind::Unsigned: {
                const fmt::format_int digits(f.number);
                out.append(digits.data(), digits.size());
                break;
            }
            case Field::Kind::Bool: out += f.number != 0 ? "true" : "false"; break;
            case Field::Kind::Display: append_escaped(out, f.str, false); break;
        }
    }
    out += '\n';
}

}  // namespace serin::log
