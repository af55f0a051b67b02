// Structured diagnostic events: a level, a target, a message and typed fields.
//
// The core emits events; a process-wide sink, installed at most once, decides
// which it wants and writes them (`init_logging` below installs the writer on
// standard error). Until a sink is installed every event costs one atomic
// load. Call sites check `enabled` first so that no field is built
// for an event nobody wants:
//
//     if (log::enabled(log::Level::Info, log::TARGET_PUBLISHER))
//         log::emit(log::Level::Info, log::TARGET_PUBLISHER, "publisher created",
//                   {log::text("topic", topic), log::uint("slot_size", n)});
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace serin::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view TARGET_PUBLISHER = "serin::publisher";
inline constexpr std::string_view TARGET_SUBSCRIBER = "serin::subscriber";
inline constexpr std::string_view TARGET_WAL = "serin::wal";

struct Field {
    enum class Kind : std::uint8_t {
        Text,      // written quoted and escaped
        Unsigned,  // written in decimal
        Bool,      // written as true / false
        Display,   // a value's display form, written as is
    };
    std::string_view name;
    Kind kind;
    std::string_view str;
    std::uint64_t number = 0;
};

inline Field text(std::string_view name, std::string_view value) noexcept {
    return Field{name, Field::Kind::Text, value, 0};
}
inline Field uint(std::string_view name, std::uint64_t value) noexcept {
    return Field{name, Field::Kind::Unsigned, {}, value};
}
inline Field boolean(std::string_view name, bool value) noexcept {
    return Field{name, Field::Kind::Bool, {}, value ? 1u : 0u};
}
inline Field display(std::string_view name, std::string_view value) noexcept {
    return Field{name, Field::Kind::Display, value, 0};
}

struct Event {
    Level level;
    std::string_view target;
    std::string_view message;
    std::span<const Field> fields;
};

// The receiver of events. It must be safe to call from any thread.
class Sink {
public:
    virtual ~Sink() = default;
    virtual bool enabled(Level level, std::string_view target) const noexcept = 0;
    virtual void write(const Event& event) noexcept = 0;
};

namespace detail {
extern constinit std::atomic<Sink*> installed_sink;
}

// Installs `sink` as the process-wide receiver. It stays until the process
// ends. Returns false (and drops `sink`) when a sink is installed already.
bool install(std::unique_ptr<Sink> sink) noexcept;

inline bool enabled(Level level, std::string_view target) noexcept {
    Sink* sink = detail::installed_sink.load(std::memory_order_acquire);
    return sink != nullptr && sink->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) noexcept;

// Which events a writer wants, built from a directive text such as
// "serin=debug,warn".
//
// Directives are separated by commas; empty items, and blanks around an item,
// are skipped. A directive is
//   - a level name: trace, debug, info, warn, error or off, in any letter
//     case; it applies to every target that no prefix directive matches;
//   - a target prefix: every level for the targets that begin with it;
//   - a target prefix, "=" and a level name.
// The directive with the longest matching prefix decides; when none matches,
// the bare level decides, and without one the event is disabled. A later
// directive replaces an earlier one with the same prefix (or an earlier bare
// level). The empty text enables nothing.
//
// A directive may also carry span and field constraints in brackets, as in
// "serin[flush{topic=a.*}]=debug". Such a directive is checked for shape and
// then dropped: it could only select events inside spans, and serin opens no
// spans. Field values are taken as they are, not compiled as patterns.
class Filter {
public:
    // Refuses the whole text when it is not valid UTF-8 or any directive is
    // malformed; the error names the first bad directive.
    static std::expected<Filter, std::string> parse(std::string_view text);

    // Cheap enough for every call site: no allocation, no lock.
    bool enabled(Level level, std::string_view target) const noexcept {
        const auto wanted = static_cast<std::uint8_t>(level);
        if (wanted > ceiling_) return false;
        for (const Directive& d : directives_) {
            if (target.starts_with(d.prefix)) return wanted <= d.max;
        }
        return wanted <= fallback_;
    }

private:
    struct Directive {
        std::string prefix;
        std::uint8_t max;  // the most verbose level enabled; 0 is off
    };
    std::vector<Directive> directives_;  // longest prefix first
    std::uint8_t fallback_ = 0;          // the bare level's max
    std::uint8_t ceiling_ = 0;           // the largest max of all
};

// A wall-clock instant: seconds since the Unix epoch and the nanoseconds
// within that second.
struct WallTime {
    std::int64_t seconds;
    std::uint32_t nanoseconds;
};

// The real-time clock now; none when it cannot be read.
std::optional<WallTime> wall_clock_now() noexcept;

// Appends the instant in UTC as "YYYY-MM-DDTHH:MM:SS.ffffffZ" (microseconds,
// truncated). A year above 9999 is written "+" and the year, a year below 0
// as "-" and at least four digits. Without an instant, or with nanoseconds
// out of range, appends "<unknown time>".
void append_timestamp(std::string& out, std::optional<WallTime> when);

// Replaces `out` with the event's line:
//
//   2025-01-02T03:04:05.678901Z  INFO serin::publisher: publisher created topic="t" slot_size=64
//
// the timestamp, the level five wide and right-aligned, the target, ": ",
// the message, then each field as name=value after one space, and a line
// feed. Text values are quoted, with quotes, backslashes, control characters
// and malformed UTF-8 escaped (\", \\, \n, \r, \t, \0, \u{1b}, \x{ff});
// numbers and booleans are plain; display values are written as they are,
// except that control characters and malformed UTF-8 are escaped there too
// (and in the target and message), so a line never breaks and never carries
// a terminal escape sequence.
void format_line(std::string& out, std::optional<WallTime> when, const Event& event);

// Installs, once per process, the writer of diagnostic lines on standard
// error (file descriptor 2, whatever a language runtime calls its own
// standard error). Its filter is the value of SERIN_LOG when that is set,
// valid UTF-8 and parses; else `level` ("info" when none is given) when that
// parses; else "info". A refused source is passed over silently.
//
// Only the first call in the process does anything, also when it failed:
// every later call returns false at once. Returns true only on the call that
// installed the writer; false as well when another sink was installed first.
//
// The writer formats each enabled event in a buffer of the emitting thread
// and writes the whole line with one write(2) (resumed only after a short
// write) under a process-wide lock, so lines of different threads never
// interleave; a fork waits for a line in progress. A line that cannot be written is
// dropped, with one line of the writer's own on standard error; the emitting
// code never sees an error.
bool init_logging(std::optional<std::string_view> level) noexcept;

}  // namespace serin::log
