// History replay: a read-only view of a topic's log directory and a replayer
// that reads its records from a start cursor on, one segment at a time,
// without a lock and without writing anything.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "base/os_error.hpp"
#include "wal/record.hpp"
#include "wal/segment_reader.hpp"
#include "wal/wal.hpp"

namespace serin {

class WalReplayer {
public:
    // Nothing when the replay is over; else the next record at or above the
    // start cursor, or a reader error (one per bad segment).
    std::optional<std::expected<WalRecord, WalError>> next();

    // Follows the end of the log while its writer writes it: from now on a
    // record cut short at the end of the newest segment, or a newest segment
    // whose header is not written yet, is taken for one still being written.
    // next() then gives nothing, resume() tries it again, and held_error()
    // keeps what was found, for a caller that stops waiting.
    void follow() noexcept { follow_ = true; }

    // After next() gave nothing: looks at the log directory again for what
    // its writer has written out since, records behind the end of the last
    // segment read and segments created after the listing. True when next()
    // has something more to read.
    bool resume();
    // The first cursor of the newest segment known: records below it lie in
    // segments that no writer appends to any more.
    std::optional<std::uint64_t> newest_segment() const noexcept;
    // When following: what made next() stop short at the end of the newest
    // segment, as the error it would have given. Taking it ends the follow
    // of that record.
    std::optional<WalError> take_held_error() noexcept;

private:
    friend class WalReader;
    struct Segment {
        std::uint64_t first_cursor;
        std::filesystem::path path;
    };
    WalReplayer(std::filesystem::path dir, std::vector<Segment> segments, std::uint64_t start_cursor);

    std::filesystem::path dir_;  // the log directory
    std::vector<Segment> segments_;
    std::optional<SegmentReader> current_;
    std::size_t next_index_ = 0;
    std::uint64_t start_cursor_ = 0;
    // Where the last segment's records ended when it was read to its end
    // (or to a record still being written), and the file's size then;
    // nothing when an error ended it.
    std::optional<std::uint64_t> end_of_last_;
    std::uint64_t seen_len_ = 0;
    bool follow_ = false;
    std::optional<ReaderError> held_;
};

class WalReader {
public:
    // Lists "wal" inside `topic_dir`; a missing directory gives an empty reader.
    static std::expected<WalReader, OsError> open(const std::filesystem::path& topic_dir);

    std::optional<std::uint64_t> oldest_cursor() const noexcept;
    std::expected<WalReplayer, WalError> read_from(std::uint64_t cursor) const;

    const std::map<std::uint64_t, std::filesystem::path>& segments() const noexcept {
        return segments_;
    }

private:
    std::filesystem::path dir_;  // the log directory
    std::map<std::uint64_t, std::filesystem::path> segments_;
};

}  // namespace serin
