#include "logging.hpp"

#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "utf8.hpp"

namespace serin::log {

namespace detail {
constinit std::atomic<Sink*> installed_sink{nullptr};
}

bool install(std::unique_ptr<Sink> sink) noexcept {
    Sink* expected = nullptr;
    if (!detail::installed_sink.compare_exchange_strong(expected, sink.get(),
                                                        std::memory_order_acq_rel)) {
        return false;
    }
    // The sink lives until the process ends.
    (void)sink.release();
    return true;
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) noexcept {
    Sink* sink = detail::installed_sink.load(std::memory_order_acquire);
    if (sink == nullptr || !sink->enabled(level, target)) return;
    sink->write(Event{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
}

namespace {

bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Max verbosity of a level name in any letter case; 0 for "off".
std::optional<std::uint8_t> level_from_name(std::string_view name) noexcept {
    static constexpr std::pair<std::string_view, std::uint8_t> names[] = {
        {"off", 0},
        {"error", static_cast<std::uint8_t>(Level::Error)},
        {"warn", static_cast<std::uint8_t>(Level::Warn)},
        {"info", static_cast<std::uint8_t>(Level::Info)},
        {"debug", static_cast<std::uint8_t>(Level::Debug)},
        {"trace", static_cast<std::uint8_t>(Level::Trace)},
    };
    for (const auto& [candidate, max] : names) {
        if (candidate.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i) {
            char c = name[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == candidate[i];
        }
        if (same) return max;
    }
    return std::nullopt;
}

// A target prefix, span name or field name: no blanks or control characters
// and none of the characters the grammar uses.
bool is_name(std::string_view s) noexcept {
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f || is_blank(c)) return false;
        if (c == ',' || c == '=' || c == '[' || c == ']' || c == '{' || c == '}') return false;
    }
    return true;
}

// The part between the brackets: an optional span name, then an optional
// field list in braces, each field a name with an optional "=value".
std::optional<std::string> check_constraint(std::string_view c) {
    const std::size_t brace = c.find('{');
    const std::string_view span = c.substr(0, brace);
    if (!is_name(span)) return fmt::format("bad span name \"{}\"", span);
    if (brace == std::string_view::npos) return std::nullopt;
    if (c.back() != '}') return std::string("field list not closed by '}'");
    std::string_view fields = c.substr(brace + 1, c.size() - brace - 2);
    if (fields.find_first_of("{}") != std::string_view::npos) {
        return std::string("stray brace in field list");
    }
    while (!fields.empty()) {
        const std::size_t comma = fields.find(',');
        const std::string_view field = fields.substr(0, comma);
        const std::string_view name = field.substr(0, field.find('='));
        if (name.empty() || !is_name(name)) return fmt::format("bad field \"{}\"", field);
        if (comma == std::string_view::npos) break;
        fields.remove_prefix(comma + 1);
        if (fields.empty()) return std::string("empty field in field list");
    }
    return std::nullopt;
}

struct Parsed {
    std::optional<std::string_view> prefix;  // none: a bare level
    std::uint8_t max = 0;
    bool constrained = false;  // carries a span or field constraint
};

std::expected<Parsed, std::string> parse_directive(std::string_view d) {
    Parsed out;
    std::string_view head = d;          // the target part
    std::string_view level_text;        // after "=", when present
    bool has_level = false;

    const std::size_t open = d.find('[');
    if (open != std::string_view::npos) {
        const std::size_t close = d.find(']', open);
        if (close == std::string_view::npos) return std::unexpected(std::string("'[' not closed by ']'"));
        if (auto bad = check_constraint(d.substr(open + 1, close - open - 1))) {
            return std::unexpected(std::move(*bad));
        }
        head = d.substr(0, open);
        std::string_view rest = d.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != '=') return std::unexpected(std::string("text after ']'"));
            level_text = rest.substr(1);
            has_level = true;
        }
        out.constrained = true;
    } else if (const std::size_t eq = d.find('='); eq != std::string_view::npos) {
        head = d.substr(0, eq);
        level_text = d.substr(eq + 1);
        has_level = true;
        if (head.empty()) return std::unexpected(std::string("empty target before '='"));
    } else if (const auto bare = level_from_name(d)) {
        out.max = *bare;
        return out;
    }

    if (!is_name(head)) return std::unexpected(fmt::format("bad target \"{}\"", head));
    if (!head.empty()) out.prefix = head;
    out.max = static_cast<std::uint8_t>(Level::Trace);
    if (has_level) {
        const auto max = level_from_name(level_text);
        if (!max) return std::unexpected(fmt::format("unknown level \"{}\"", level_text));
        out.max = *max;
    }
    return out;
}

}  // namespace

std::expected<Filter, std::string> Filter::parse(std::string_view text) {
    if (!utf8::is_valid(text)) return std::unexpected(std::string("filter is not valid UTF-8"));
    Filter filter;
    std::size_t start = 0;
    bool in_brackets = false;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size()) {
            const char c = text[i];
            if (c == '[') in_brackets = true;
            if (c == ']') in_brackets = false;
            // Commas inside brackets separate fields, not directives.
            if (c != ',' || in_brackets) continue;
        }
        const std::string_view item = trim(text.substr(start, i - start));
        start = i + 1;
        if (item.empty()) continue;
        auto parsed = parse_directive(item);
        if (!parsed) {
            return std::unexpected(fmt::format("invalid directive \"{}\": {}", item, parsed.error()));
        }
        if (parsed->constrained) continue;
        if (!parsed->prefix) {
            filter.fallback_ = parsed->max;
            continue;
        }
        auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                                 [&](const Directive& e) { return e.prefix == *parsed->prefix; });
        if (same != filter.directives_.end()) {
            same->max = parsed->max;
        } else {
            filter.directives_.push_back(Directive{std::string(*parsed->prefix), parsed->max});
        }
    }
    std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                     [](const Directive& a, const Directive& b) { return a.prefix.size() > b.prefix.size(); });
    filter.ceiling_ = filter.fallback_;
    for (const Directive& d : filter.directives_) filter.ceiling_ = std::max(filter.ceiling_, d.max);
    return filter;
}

namespace {

// Characters that print nothing visible beyond the controls: the C1
// controls, format characters (soft hyphen, zero-width and directional
// marks, the byte-order mark, ...), the line and paragraph separators,
// private-use characters and noncharacters.
bool invisible(char32_t cp) noexcept {
    struct Range {
        char32_t first, last;
    };
    static constexpr Range RANGES[] = {
        {0x0080, 0x009f},   {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},
        {0x06dd, 0x06dd},   {0x070f, 0x070f},   {0x08e2, 0x08e2},   {0x180e, 0x180e},
        {0x200b, 0x200f},   {0x2028, 0x202e},   {0x2060, 0x2064},   {0x2066, 0x206f},
        {0xe000, 0xf8ff},   {0xfdd0, 0xfdef},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},
        {0x110bd, 0x110bd}, {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3},
        {0x1d173, 0x1d17a}, {0xe0001, 0xe0001}, {0xe0020, 0xe007f}, {0xf0000, 0x10ffff},
    };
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
            if (c < 0x20 || c >= 0x7f || (quoted && (c == '"' || c == '\\'))) break;
            ++run;
        }
        out.append(s.data(), run);
        s.remove_prefix(run);
        if (s.empty()) break;

        const auto b = static_cast<unsigned char>(s[0]);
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
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<std::uint64_t>(z - era * 146097);           // [0, 146096]
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);       // [0, 365]
    const std::uint64_t mp = (5 * doy + 2) / 153;                              // [0, 11]
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

// Writes the low `width` decimal digits of `v`, zero-padded.
char* put_digits(char* p, std::uint64_t v, int width) noexcept {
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
    p = put_digits(p, when->nanoseconds / 1000, 6);
    *p++ = 'Z';
    out.append(buf, p);
}

void format_line(std::string& out, std::optional<WallTime> when, const Event& event) {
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

namespace {

// Set by the first init_logging call of the process, whatever its outcome.
constinit std::atomic<bool> ATTEMPTED{false};

// Held for each whole line written to descriptor 2.
constinit std::mutex stderr_mutex;

// A forked child must not inherit the lock held by a thread that does not
// exist in it; so fork waits for a line in progress, and both sides go on
// with the lock free.
void lock_stderr() noexcept { stderr_mutex.lock(); }
void unlock_stderr() noexcept { stderr_mutex.unlock(); }

// Lines larger than this give their buffer back once written.
constexpr std::size_t KEPT_BUFFER_CAPACITY = 64 * 1024;

std::string& line_buffer() noexcept {
    thread_local std::string buffer;
    return buffer;
}

// Writes all of `data` to descriptor 2, resuming after short writes and
// signals, and waiting when the descriptor is non-blocking and full. Returns
// 0, or the error number of the write that failed; `written` counts the bytes
// that went out.
int write_stderr(std::string_view data, std::size_t& written) noexcept {
    written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(STDERR_FILENO, data.data() + written, data.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return EIO;
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            pollfd p{STDERR_FILENO, POLLOUT, 0};
            int r = 0;
            do {
                r = ::poll(&p, 1, -1);
            } while (r < 0 && errno == EINTR);
            if (r < 0) return errno;
            if ((p.revents & POLLOUT) == 0) return err;
            continue;
        }
        return err;
    }
    return 0;
}

// The writer's own line about a dropped one; `partial` starts it on a line
// of its own after the part of the dropped line that did go out. Called
// with the lock held; its own failure is not reported.
void report_dropped_line(std::string_view reason, bool partial) noexcept {
    char line[256];
    const auto r = fmt::format_to_n(line, sizeof line - 1, "{}serin: a diagnostic line was dropped: {}\n",
                                    partial ? "\n" : "", reason);
    std::size_t n = r.size;
    if (n > sizeof line - 1) {
        n = sizeof line - 1;
        line[n - 1] = '\n';
    }
    std::size_t ignored = 0;
    (void)write_stderr(std::string_view(line, n), ignored);
}

void report_failed_write(int err, bool partial) noexcept {
    char desc_buf[128];
    // GNU strerror_r returns a pointer to the description (maybe not buf).
    const char* desc = strerror_r(err, desc_buf, sizeof desc_buf);
    char reason[192];
    const auto r = fmt::format_to_n(reason, sizeof reason,
                                    "writing to standard error failed: {} (os error {})", desc, err);
    report_dropped_line(std::string_view(reason, std::min(r.size, sizeof reason)), partial);
}

class StderrWriter final : public Sink {
public:
    explicit StderrWriter(Filter filter) noexcept : filter_(std::move(filter)) {}

    bool enabled(Level level, std::string_view target) const noexcept override {
        return filter_.enabled(level, target);
    }

    void write(const Event& event) noexcept override {
        std::string& buffer = line_buffer();
        bool formatted = false;
        try {
            format_line(buffer, wall_clock_now(), event);
            formatted = true;
        } catch (...) {
            // Out of memory: the line cannot be built.
        }
        {
            std::lock_guard lock(stderr_mutex);
            if (!formatted) {
                report_dropped_line("out of memory", false);
            } else {
                std::size_t written = 0;
                if (const int err = write_stderr(buffer, written); err != 0) {
                    report_failed_write(err, written > 0);
                }
            }
        }
        if (buffer.capacity() > KEPT_BUFFER_CAPACITY) std::string().swap(buffer);
    }

private:
    Filter filter_;
};

Filter choose_filter(std::optional<std::string_view> env, std::optional<std::string_view> level) {
    if (env) {
        if (auto f = Filter::parse(*env)) return *std::move(f);
    }
    if (auto f = Filter::parse(level.value_or("info"))) return *std::move(f);
    return *Filter::parse("info");
}

}  // namespace

bool init_logging(std::optional<std::string_view> level) noexcept {
    if (ATTEMPTED.exchange(true, std::memory_order_acq_rel)) return false;
    try {
        const char* env = std::getenv("SERIN_LOG");
        auto writer = std::make_unique<StderrWriter>(
            choose_filter(env != nullptr ? std::optional<std::string_view>(env) : std::nullopt, level));
        if (!install(std::move(writer))) return false;
    } catch (...) {
        return false;  // out of memory
    }
    // Only the installing call gets here, once per process.
    (void)::pthread_atfork(lock_stderr, unlock_stderr, unlock_stderr);
    return true;
}

}  // namespace serin::log
