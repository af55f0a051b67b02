// The line format of the logging module: one event as one line of text,
// with whatever could break the line or style a terminal escaped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "logging.hpp"

namespace serin::log {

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
// feed. Text values are quoted, with quotes, backslashes, control characters,
// invisible characters (format characters, U+2028/U+2029, private-use
// characters, noncharacters) and malformed UTF-8 escaped (\", \\, \n, \r,
// \t, \0, \u{1b}, \u{200b}, \x{ff});
// numbers and booleans are plain; display values are written as they are,
// except that control and invisible characters and malformed UTF-8 are
// escaped there too (and in the target and message), so a line never breaks
// and never carries a terminal escape sequence.
void format_line(std::string& out, std::optional<WallTime> when, const Event& event);

}  // namespace serin::log
