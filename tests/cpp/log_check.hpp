// Checks shared by the crash and fault tests: memory shared with forked
// children, and a full check of a topic's log after a crash or a fault.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <new>

#include <gtest/gtest.h>

#include "base/topic_files.hpp"
#include "bytes.hpp"
#include "fd.hpp"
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

struct LogCheck {
    std::uint64_t oldest = 0;
    std::uint64_t records = 0;  // records replayed and checked
    std::uint64_t lost = 0;     // cursors in the gaps between segments
};

// Every segment read with the segment reader: no error of any kind, records
// dense within each segment and across the segments in key order, each
// segment starting at its key, payloads as written; then a replay from the
// oldest cursor gives the same records. Both end right below `next`.
// `payload_at` gives the payload written at each cursor. With `gaps`, a
// segment may start above the cursor where the one before it ended: the
// records a killed publisher lost from its write buffer.
inline void check_log(const std::filesystem::path& topic_dir, std::uint64_t next,
                      const std::function<ByteVec(std::uint64_t)>& payload_at, LogCheck& out,
                      bool gaps = false) {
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
    std::uint64_t expect = segments.begin()->first;
    std::uint64_t records = 0;
    std::uint64_t lost = 0;
    for (const auto& [key, path] : segments) {
        SCOPED_TRACE(path.string());
        auto reader = SegmentReader::open(path);
        ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
        if (gaps) {
            ASSERT_GE(key, expect) << "a segment starts below where the one before it ended";
            lost += key - expect;
            expect = key;
        }
        ASSERT_EQ(key, expect) << "a segment does not start where the one before it ended";
        RecordIter it = reader->records();
        while (auto item = it.next()) {
            ASSERT_TRUE(item->has_value()) << item->error().to_string();
            const WalRecord& rec = **item;
            ASSERT_EQ(rec.cursor, expect);
            ASSERT_TRUE(rec.payload == payload_at(rec.cursor)) << "payload of " << rec.cursor;
            ++expect;
            ++records;
        }
    }
    if (gaps && expect < next) {
        lost += next - expect;  // the newest segment of the killed publisher lost its end
        expect = next;
    }
    ASSERT_EQ(expect, next) << "the log does not end right below the next cursor";

    auto wal = WalReader::open(topic_dir);
    ASSERT_TRUE(wal.has_value());
    const auto oldest = wal->oldest_cursor();
    ASSERT_TRUE(oldest.has_value());
    auto replay = wal->read_from(*oldest);
    ASSERT_TRUE(replay.has_value()) << replay.error().to_string();
    std::uint64_t replayed = 0;
    std::uint64_t last = 0;
    while (auto item = replay->next()) {
        ASSERT_TRUE(item->has_value()) << item->error().to_string();
        const WalRecord& rec = **item;
        if (replayed > 0) {
            ASSERT_GT(rec.cursor, last);
        }
        ASSERT_TRUE(rec.payload == payload_at(rec.cursor)) << "payload of " << rec.cursor;
        last = rec.cursor;
        ++replayed;
    }
    ASSERT_EQ(replayed, records) << "the replay does not give every record of the segments";
    out.oldest = *oldest;
    out.records += records;
    out.lost += lost;
}

}  // namespace serin::testing
