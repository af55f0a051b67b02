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

#include "os_error.hpp"
#include "wal/record.hpp"
#include "wal/segment_reader.hpp"
#include "wal/wal.hpp"

namespace serin {

class WalReplayer {
public:
    // Nothing when the replay is over; else the next record at or above the
    // start cursor, or a reader error (one per bad segment).
    std::optional<std::expected<WalRecord, WalError>> next();

private:
    friend class WalReader;
    WalReplayer(std::vector<std::filesystem::path> paths, std::uint64_t start_cursor);

    std::vector<std::filesystem::path> paths_;
    std::optional<SegmentReader> current_;
    std::size_t next_index_ = 0;
    std::uint64_t start_cursor_ = 0;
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
    std::map<std::uint64_t, std::filesystem::path> segments_;
};

}  // namespace serin
