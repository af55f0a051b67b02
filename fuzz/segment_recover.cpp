// recover_truncate on a copy of arbitrary bytes in a file. A segment whose
// header is bad is reported and left alone; any other segment comes out as
// the longest prefix of whole, valid records, which then reads back to its
// end without an error.
#include <cstddef>
#include <cstdint>
#include <variant>

#include "fuzz_util.hpp"
#include "wal/segment_reader.hpp"

using serin::ReaderError;
using serin::SegmentReader;
using serin::fuzz::ExpectedSegment;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto path = serin::fuzz::scratch_dir() / "00000000000000000000.seg";
    const serin::fuzz::FdWindow fds(8);
    serin::fuzz::write_file(path, data, size);
    const ExpectedSegment want = serin::fuzz::expect_segment(data, size);

    const auto repaired = serin::recover_truncate(path);
    const std::vector<std::uint8_t> after = serin::fuzz::read_file(path);

    if (!want.header_ok()) {
        FUZZ_CHECK(!repaired.has_value());
        FUZZ_CHECK(std::holds_alternative<ReaderError::Header>(repaired.error().value));
        FUZZ_CHECK(after.size() == size && (size == 0 || std::memcmp(after.data(), data, size) == 0));
    } else {
        FUZZ_CHECK(repaired.has_value());
        const std::uint64_t keep =
            want.end == ExpectedSegment::End::Clean ? size : want.error_offset;
        FUZZ_CHECK(after.size() == keep);
        FUZZ_CHECK(std::memcmp(after.data(), data, keep) == 0);

        // The repaired file reads back cleanly: every record valid up to the end.
        auto reader = SegmentReader::open(path);
        FUZZ_CHECK(reader.has_value());
        auto it = reader->records();
        std::size_t n = 0;
        while (auto item = it.next()) {
            FUZZ_CHECK(item->has_value());
            ++n;
        }
        FUZZ_CHECK(n == want.records.size());
        FUZZ_CHECK(reader->offset() == keep);

        // A second repair finds nothing to do.
        FUZZ_CHECK(serin::recover_truncate(path).has_value());
        FUZZ_CHECK(serin::fuzz::read_file(path).size() == keep);
    }
    fds.check_no_leak();
    return 0;
}
