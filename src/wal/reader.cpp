#include "wal/reader.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/topic_files.hpp"

namespace serin {

namespace fs = std::filesystem;

namespace {

// The segments of the log directory `dir` by first cursor, as the listing
// rule names them; a missing directory has none.
std::expected<std::map<std::uint64_t, fs::path>, OsError> list_segments(const fs::path& dir) {
    std::map<std::uint64_t, fs::path> segments;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        if (ec.value() == ENOENT) return segments;
        return std::unexpected(OsError::from_errno(ec.value()));
    }
    for (const fs::directory_iterator end; it != end;) {
        const fs::path& path = it->path();
        if (const auto key = parse_segment_name(path.filename().native())) segments[*key] = path;
        it.increment(ec);
        if (ec) return std::unexpected(OsError::from_errno(ec.value()));
    }
    return segments;
}

}  // namespace

std::expected<WalReader, OsError> WalReader::open(const fs::path& topic_dir) {
    WalReader reader;
    reader.dir_ = topic_files::wal(topic_dir);
    auto listed = list_segments(reader.dir_);
    if (!listed) return std::unexpected(std::move(listed.error()));
    reader.segments_ = std::move(*listed);
    return reader;
}

std::optional<std::uint64_t> WalReader::oldest_cursor() const noexcept {
    if (segments_.empty()) return std::nullopt;
    return segments_.begin()->first;
}

std::expected<WalReplayer, WalError> WalReader::read_from(std::uint64_t cursor) const {
    if (segments_.empty()) return WalReplayer(dir_, {}, cursor);
    const std::uint64_t oldest = segments_.begin()->first;
    if (cursor < oldest) return std::unexpected(WalError::CursorTooOld{cursor, oldest});
    // The start segment is the last one whose key is at most the cursor.
    auto start = std::prev(segments_.upper_bound(cursor));
    std::vector<WalReplayer::Segment> segments;
    for (auto it = start; it != segments_.end(); ++it) segments.push_back({it->first, it->second});
    return WalReplayer(dir_, std::move(segments), cursor);
}

WalReplayer::WalReplayer(fs::path dir, std::vector<Segment> segments, std::uint64_t start_cursor)
    : dir_(std::move(dir)), segments_(std::move(segments)), start_cursor_(start_cursor) {}

namespace {

// What a reader meets at the end of a segment that its writer is writing
// right now: a record whose end is not in the file yet, or a header that is
// not in it yet.
bool still_being_written(const ReaderError& e) noexcept {
    if (std::holds_alternative<ReaderError::ShortRead>(e.value)) return true;
    const auto* h = std::get_if<ReaderError::Header>(&e.value);
    return h != nullptr && std::holds_alternative<HeaderError::Truncated>(h->error.value);
}

}  // namespace

std::optional<std::expected<WalRecord, WalError>> WalReplayer::next() {
    using Item = std::expected<WalRecord, WalError>;
    while (true) {
        if (!current_) {
            if (next_index_ == segments_.size()) return std::nullopt;
            const bool last = next_index_ + 1 == segments_.size();
            auto opened = SegmentReader::open(segments_[next_index_++].path);
            if (last) end_of_last_.reset();
            if (!opened) {
                if (last && follow_ && still_being_written(opened.error())) {
                    // Opened again by resume() once its header is written.
                    --next_index_;
                    held_.emplace(std::move(opened.error()));
                    return std::nullopt;
                }
                return Item(std::unexpect, WalError::Reader{std::move(opened.error())});
            }
            current_.emplace(std::move(*opened));
            if (last) seen_len_ = current_->file_len();
        }
        const bool last = next_index_ == segments_.size();
        auto item = current_->records().next();
        if (!item) {
            if (last && current_->whole()) end_of_last_ = current_->offset();
            current_.reset();
            continue;
        }
        if (!*item) {
            if (last && follow_ && still_being_written(item->error())) {
                // The rest of that record is being written out: resume()
                // reads on from its start.
                end_of_last_ = current_->offset();
                held_.emplace(std::move(item->error()));
                current_.reset();
                return std::nullopt;
            }
            return Item(std::unexpect, WalError::Reader{std::move(item->error())});
        }
        held_.reset();
        if ((*item)->cursor < start_cursor_) continue;
        return Item(std::move(**item));
    }
}

bool WalReplayer::resume() {
    if (current_) return true;
    if (next_index_ < segments_.size()) {
        // A newest segment whose header was not written yet.
        struct stat st {};
        if (::stat(segments_[next_index_].path.c_str(), &st) != 0 ||
            static_cast<std::uint64_t>(st.st_size) < SEGMENT_HEADER_LEN) {
            return false;
        }
        auto opened = SegmentReader::open(segments_[next_index_].path);
        if (!opened) return false;
        ++next_index_;
        end_of_last_.reset();
        seen_len_ = opened->file_len();
        current_.emplace(std::move(*opened));
        return true;
    }
    // Segments created after the last listing come first: a writer closes
    // a segment, whole, before it creates the next, so what a listing shows
    // behind the last segment read follows all of that segment's records,
    // which are read before it.
    const std::size_t known = segments_.size();
    const std::uint64_t after = known == 0 ? 0 : segments_.back().first_cursor;
    if (auto listed = list_segments(dir_)) {
        const auto from = known == 0 ? listed->begin() : listed->upper_bound(after);
        for (auto it = from; it != listed->end(); ++it) segments_.push_back({it->first, it->second});
    }
    // Then whatever the last segment read has grown by (its size first: a
    // reader that follows an idle log asks often).
    struct stat st {};
    if (known > 0 && end_of_last_ && ::stat(segments_[known - 1].path.c_str(), &st) == 0 &&
        static_cast<std::uint64_t>(st.st_size) > seen_len_) {
        auto reopened = SegmentReader::open(segments_[known - 1].path);
        if (reopened && reopened->file_len() > seen_len_) {
            reopened->skip_to(*end_of_last_);
            if (known == segments_.size()) seen_len_ = reopened->file_len();
            end_of_last_.reset();
            current_.emplace(std::move(*reopened));
            return true;
        }
    }
    return next_index_ < segments_.size();
}

std::optional<std::uint64_t> WalReplayer::newest_segment() const noexcept {
    if (segments_.empty()) return std::nullopt;
    return segments_.back().first_cursor;
}

std::optional<WalError> WalReplayer::take_held_error() noexcept {
    if (!held_) return std::nullopt;
    WalError e = WalError::Reader{std::move(*held_)};
    held_.reset();
    end_of_last_.reset();
    return e;
}

}  // namespace serin
