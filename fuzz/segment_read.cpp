// Arbitrary bytes as a segment file, read through SegmentReader and
// RecordIter. The outcome must match what a separate decoding of the bytes
// says: the same header fields, the same records in order, and the same
// first error with the same fields, after which the iterator stays empty.
#include <cstddef>
#include <cstdint>
#include <variant>

#include "fuzz_util.hpp"
#include "wal/segment_reader.hpp"

using serin::HeaderError;
using serin::ReaderError;
using serin::SegmentReader;
using serin::fuzz::ExpectedSegment;

namespace {

// value_a holds a different field for each way a header can fail: the length for a truncated
// header, the magic that was read, or the version. The error must be the Header alternative of
// ReaderError, so an open that failed for another reason does not pass.
void check_header_error(const ExpectedSegment& want, const ReaderError& got) {
    const auto* h = std::get_if<ReaderError::Header>(&got.value);
    FUZZ_CHECK(h != nullptr);
    switch (want.end) {
        case ExpectedSegment::End::HeaderTruncated: {
            const auto* e = std::get_if<HeaderError::Truncated>(&h->error.value);
            FUZZ_CHECK(e != nullptr && e->len == want.value_a);
            break;
        }
        case ExpectedSegment::End::BadMagic: {
            const auto* e = std::get_if<HeaderError::BadMagic>(&h->error.value);
            FUZZ_CHECK(e != nullptr && e->got == want.value_a);
            break;
        }
        case ExpectedSegment::End::BadVersion: {
            const auto* e = std::get_if<HeaderError::UnsupportedVersion>(&h->error.value);
            FUZZ_CHECK(e != nullptr && e->version == want.value_a);
            break;
        }
        // A negated string literal is false, so reaching this branch fails the check and the text
        // names the reason.
        default:
            FUZZ_CHECK(!"a header error for a good header");
    }
}

// value_a is the record length, the stored CRC or the needed byte count, depending on the end;
// value_b is compared only as the computed CRC. For a bad length only the length is compared, not
// the offset.
void check_record_error(const ExpectedSegment& want, const ReaderError& got) {
    switch (want.end) {
        case ExpectedSegment::End::BadLength: {
            const auto* e = std::get_if<ReaderError::BadLength>(&got.value);
            FUZZ_CHECK(e != nullptr && e->record_len == want.value_a);
            break;
        }
        case ExpectedSegment::End::CrcMismatch: {
            const auto* e = std::get_if<ReaderError::CrcMismatch>(&got.value);
            FUZZ_CHECK(e != nullptr && e->offset == want.error_offset && e->stored == want.value_a &&
                       e->computed == want.value_b);
            break;
        }
        case ExpectedSegment::End::ShortRead: {
            const auto* e = std::get_if<ReaderError::ShortRead>(&got.value);
            FUZZ_CHECK(e != nullptr && e->offset == want.error_offset && e->needed == want.value_a);
            break;
        }
        // Clean also lands here, so an error from the iterator after a clean decoding fails.
        default:
            FUZZ_CHECK(!"a record error where none is due");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto path = serin::fuzz::scratch_dir() / "00000000000000000000.seg";
    const serin::fuzz::FdWindow fds(8);
    serin::fuzz::write_file(path, data, size);
    // The expectation comes from the input bytes alone, not from the file or its name.
    const ExpectedSegment want = serin::fuzz::expect_segment(data, size);

    {
        auto reader = SegmentReader::open(path);
        if (!want.header_ok()) {
            FUZZ_CHECK(!reader.has_value());
            check_header_error(want, reader.error());
            FUZZ_CHECK(!reader.error().to_string().empty());
        } else {
            FUZZ_CHECK(reader.has_value());
            FUZZ_CHECK(reader->file_len() == size);
            FUZZ_CHECK(reader->first_cursor() == want.first_cursor);
            FUZZ_CHECK(reader->created_unix_ns() == want.created_unix_ns);

            // The read position belongs to the reader: offset() moves on with each next() of this
            // iterator.
            auto it = reader->records();
            std::size_t n = 0;
            bool failed = false;
            while (true) {
                // There are three outcomes: an empty optional is the end, a held error is the
                // failure, and a held record is the normal case.
                auto item = it.next();
                if (!item) break;
                if (!item->has_value()) {
                    failed = true;
                    // The error must come right after the last good record. If the third of three
                    // records is torn, two are expected and n must be 2 here.
                    FUZZ_CHECK(n == want.records.size());
                    check_record_error(want, item->error());
                    FUZZ_CHECK(!item->error().to_string().empty());
                    // Nothing after the first error, also from a new iterator.
                    FUZZ_CHECK(!it.next().has_value());
                    FUZZ_CHECK(!reader->records().next().has_value());
                    break;
                }
                // This must come before the indexing below, which would run past the end if the
                // reader gave more records than expected.
                FUZZ_CHECK(n < want.records.size());
                const auto& w = want.records[n];
                const auto& r = **item;
                FUZZ_CHECK(r.cursor == w.cursor);
                FUZZ_CHECK(r.timestamp_ns == w.timestamp_ns);
                FUZZ_CHECK(r.payload.size() == w.payload_len);
                // An empty payload may have a null pointer, which memcmp must not be given even
                // for a length of 0.
                FUZZ_CHECK(w.payload_len == 0 ||
                           std::memcmp(r.payload.data(), w.payload, w.payload_len) == 0);
                // The offset stands just past the record: one at 32 with a length of 28 leaves it
                // at 60.
                FUZZ_CHECK(reader->offset() == w.offset + w.record_len);
                ++n;
            }
            FUZZ_CHECK(n == want.records.size());
            // An iterator that ends quietly where an error is due is caught here, since its record
            // count alone would look right.
            FUZZ_CHECK(failed == (want.end != ExpectedSegment::End::Clean));
            if (want.end == ExpectedSegment::End::Clean) {
                FUZZ_CHECK(reader->offset() == size);
                // The end is stable: later calls give nothing again.
                FUZZ_CHECK(!it.next().has_value());
            }
        }
    }
    // This runs after the block above, once the reader has been destroyed.
    fds.check_no_leak();
    return 0;
}
