/*
 * Turns each kind of log error into one line of text. Errors that wrap a lower layer's error put a
 * prefix before that layer's own text, so a failed write can read "segment writer: I/O error:
 * ...".
 */
#include <fmt/format.h>

#include "wal/record.hpp"
#include "wal/wal_types.hpp"

namespace serin {

std::string WalError::to_string() const {
    // The visitor needs a lambda for every alternative of Value; a new alternative without one
    // does not compile.
    return std::visit(
        Overloaded{
            [](const Io& e) { return fmt::format("I/O error: {}", e.error.to_string()); },
            [](const Writer& e) { return fmt::format("segment writer: {}", e.error.to_string()); },
            [](const Reader& e) { return fmt::format("segment reader: {}", e.error.to_string()); },
            [](const CursorTooOld& e) {
                return fmt::format("cursor {} is older than the oldest in-WAL slot ({})", e.cursor,
                                   e.oldest);
            },
            [](const FlusherDied&) {
                // std::visit needs one return type from all lambdas, so a fixed text is built as
                // std::string, like fmt::format's result.
                return std::string(
                    "WAL flusher thread died; further appends would silently lose durability");
            },
            [](const DurabilityLost&) {
                return std::string(
                    "WAL write-out or sync failed; further appends are refused until the log is "
                    "opened again");
            },
            [](const PayloadTooLarge& e) {
                return fmt::format("payload too large: {} > MAX_PAYLOAD_LEN ({})", e.len,
                                   MAX_PAYLOAD_LEN);
            },
            [](const Internal& e) { return e.message; },
        },
        value);
}

}  // namespace serin
