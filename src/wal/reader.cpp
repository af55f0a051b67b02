#include "wal/reader.hpp"

#include <cerrno>
#include <system_error>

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
    reader.dir_ = topic_dir / "wal";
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

std::optional<std::expected<WalRecord, WalError>> WalReplayer::next() {
    using Item = std::expected<WalRecord, WalError>;
    while (true) {
        if (!current_) {
            if (next_index_ == segments_.size()) return std::nullopt;
            const bool last = next_index_ + 1 == segments_.size();
            auto opened = SegmentReader::open(segments_[next_index_++].path);
            if (last) end_of_last_.reset();
            if (!opened) return Item(std::unexpect, WalError::Reader{std::move(opened.error())});
            current_.emplace(std::move(*opened));
        }
        auto item = current_->records().next();
        if (!item) {
            if (next_index_ == segments_.size() && current_->whole()) end_of_last_ = current_->offset();
            current_.reset();
            continue;
        }
        if (!*item) return Item(std::unexpect, WalError::Reader{std::move(item->error())});
        if ((*item)->cursor < start_cursor_) continue;
        return Item(std::move(**item));
    }
}

bool WalReplayer::resume() {
    if (current_ || next_index_ < segments_.size()) return true;
    // The last segment may have grown: its writer writes out whole records
    // behind the ones read.
    if (end_of_last_) {
        auto reopened = SegmentReader::open(segments_.back().path);
        if (reopened && reopened->file_len() > *end_of_last_) {
            reopened->skip_to(*end_of_last_);
            current_.emplace(std::move(*reopened));
            return true;
        }
    }
    // And segments may have been created after it.
    const std::uint64_t after = segments_.empty() ? 0 : segments_.back().first_cursor;
    auto listed = list_segments(dir_);
    if (!listed) return false;
    const auto from = segments_.empty() ? listed->begin() : listed->upper_bound(after);
    for (auto it = from; it != listed->end(); ++it) segments_.push_back({it->first, it->second});
    return next_index_ < segments_.size();
}

std::optional<std::uint64_t> WalReplayer::newest_segment() const noexcept {
    if (segments_.empty()) return std::nullopt;
    return segments_.back().first_cursor;
}

}  // namespace serin
