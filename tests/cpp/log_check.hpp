// Checks shared by the log's tests: memory shared with forked children, the
// check of a run of records read back (from a replay or one segment file),
// and a full check of a topic's log after a crash or a fault.
#pragma once

#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.hpp"
#include "base/fd.hpp"
#include "base/topic_files.hpp"
#include "wal/reader.hpp"
#include "wal/record.hpp"
#include "wal/segment_reader.hpp"

namespace serin::testing {

// A block of memory shared with forked children, constructed in place.
template <class T>
class Shared {
public:
    Shared() {
        void* p = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) std::abort();
        map_ = Mapping(p, sizeof(T));
        value_ = new (p) T();
    }
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }

private:
    Mapping map_;
    T* value_ = nullptr;
};

// The payload written at each cursor.
using PayloadAt = std::function<ByteVec(std::uint64_t)>;

// How the cursors of a run of records follow each other: each the one after
// the last, or (where a killed publisher lost records) any higher one.
enum class Cursors { Dense, Rising };

// A run of records read back and checked. `next` is where the run goes on:
// set it to the first cursor expected before the first check; after it, it
// is the cursor after the last record.
struct RecordRun {
    std::uint64_t next = 0;
    std::uint64_t records = 0;
    std::vector<std::uint64_t> cursors;  // in the order read
};

// One record of a run: at `run.next` (Rising: at or above it), with the
// payload written at its cursor.
inline void check_record(const WalRecord& rec, Cursors cursors, const PayloadAt& payload_at, RecordRun& run) {
    if (cursors == Cursors::Dense) {
        ASSERT_EQ(rec.cursor, run.next);
    } else {
        ASSERT_GE(rec.cursor, run.next) << "a cursor below the one expected";
    }
    ASSERT_TRUE(rec.payload == payload_at(rec.cursor)) << "payload of " << rec.cursor;
    run.next = rec.cursor + 1;
    ++run.records;
    run.cursors.push_back(rec.cursor);
}

// Reads `source` (a replay or a segment's record iterator) to its end, each
// record checked as check_record does; no error on the way.
template <class Source>
void check_records(Source& source, Cursors cursors, const PayloadAt& payload_at, RecordRun& run) {
    while (auto item = source.next()) {
        ASSERT_TRUE(item->has_value()) << "at cursor " << run.next << ": " << item->error().to_string();
        ASSERT_NO_FATAL_FAILURE(check_record(**item, cursors, payload_at, run));
    }
}

// A replay of the topic's log from `from`, or from its oldest cursor, checked
// as check_records does. The run starts at the cursor replayed from.
inline void check_replay(const std::filesystem::path& topic_dir, std::optional<std::uint64_t> from,
                         Cursors cursors, const PayloadAt& payload_at, RecordRun& run) {
    auto wal = WalReader::open(topic_dir);
    ASSERT_TRUE(wal.has_value()) << wal.error().to_string();
    if (!from) {
        from = wal->oldest_cursor();
        ASSERT_TRUE(from.has_value()) << "the log holds no segment";
    }
    auto replay = wal->read_from(*from);
    ASSERT_TRUE(replay.has_value()) << replay.error().to_string();
    run.next = *from;
    ASSERT_NO_FATAL_FAILURE(check_records(*replay, cursors, payload_at, run));
}

// Follows a replay of a log that another process writes, resuming it
// whenever it has nothing more, until the record below `end` was read, every
// record dense and checked as check_record does, all within `bound`.
inline void follow_records(WalReplayer& replay, std::uint64_t end, const PayloadAt& payload_at, RecordRun& run,
                           std::chrono::seconds bound) {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    replay.follow();
    while (run.next < end) {
        auto item = replay.next();
        if (!item) {
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "stuck at cursor " << run.next;
            if (!replay.resume()) std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        ASSERT_TRUE(item->has_value()) << "at cursor " << run.next << ": " << item->error().to_string();
        ASSERT_NO_FATAL_FAILURE(check_record(**item, Cursors::Dense, payload_at, run));
    }
}

struct LogCheck {
    std::uint64_t oldest = 0;
    std::uint64_t records = 0;  // records replayed and checked
    std::uint64_t lost = 0;     // cursors in the gaps between segments
    std::vector<std::uint64_t> cursors;  // the cursors replayed, in order
};

// Every segment read with the segment reader: no error of any kind, records
// dense within each segment and across the segments in key order, each
// segment starting at its key, payloads as written; then a replay from the
// oldest cursor gives the same records. Both end right below `next`.
// `payload_at` gives the payload written at each cursor. With `gaps`, a
// segment may start above the cursor where the one before it ended: the
// records a killed publisher lost from its write buffer.
inline void check_log(const std::filesystem::path& topic_dir, std::uint64_t next, const PayloadAt& payload_at,
                      LogCheck& out, bool gaps = false) {
    namespace fs = std::filesystem;
    std::map<std::uint64_t, fs::path> segments;
    for (const auto& e : fs::directory_iterator(topic_files::wal(topic_dir))) {
        if (const auto key = parse_segment_name(e.path().filename().native())) segments[*key] = e.path();
    }
    if (segments.empty()) {
        // Nothing was ever published.
        ASSERT_EQ(next, 0u);
        return;
    }
    RecordRun read;
    read.next = segments.begin()->first;
    std::uint64_t lost = 0;
    for (const auto& [key, path] : segments) {
        SCOPED_TRACE(path.string());
        auto reader = SegmentReader::open(path);
        ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
        if (gaps) {
            ASSERT_GE(key, read.next) << "a segment starts below where the one before it ended";
            lost += key - read.next;
            read.next = key;
        }
        ASSERT_EQ(key, read.next) << "a segment does not start where the one before it ended";
        RecordIter it = reader->records();
        ASSERT_NO_FATAL_FAILURE(check_records(it, Cursors::Dense, payload_at, read));
    }
    if (gaps && read.next < next) {
        lost += next - read.next;  // the newest segment of the killed publisher lost its end
        read.next = next;
    }
    ASSERT_EQ(read.next, next) << "the log does not end right below the next cursor";

    RecordRun replayed;
    ASSERT_NO_FATAL_FAILURE(
        check_replay(topic_dir, std::nullopt, gaps ? Cursors::Rising : Cursors::Dense, payload_at, replayed));
    ASSERT_EQ(replayed.records, read.records) << "the replay does not give every record of the segments";
    out.oldest = segments.begin()->first;
    out.records += read.records;
    out.lost += lost;
    out.cursors.insert(out.cursors.end(), replayed.cursors.begin(), replayed.cursors.end());
}

}  // namespace serin::testing
