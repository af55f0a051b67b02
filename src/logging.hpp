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
//
// The module's other parts stand beside this facade, each with its own
// header: the filter grammar (logging_filter.hpp), the line format and its
// escaping (logging_format.hpp), and the writer on standard error
// (logging_writer.cpp, reached through `init_logging` below).
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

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
