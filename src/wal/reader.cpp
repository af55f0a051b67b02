#include "wal/reader.hpp"

#include <cerrno>
#include <system_error>

namespace serin {

namespace fs = std::filesystem;

std::expected<WalReader, OsError> WalReader::open(const fs::path& topic_dir) {
    const fs::path dir = topic_dir / "wal";
    WalReader reader;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        if (ec.value() == ENOENT) return reader;
        return std::unexpected(OsError::from_errno(ec.value()));
    }
    for (const fs::directory_iterator end; it != end;) {
        const fs::path& path = it->path();
        if (const auto key = parse_segment_name(path.filename().native())) {
            reader.segments_[*key] = path;
        }
        it.increment(ec);
        if (ec) return std::unexpected(OsError::from_errno(ec.value()));
    }
    return reader;
}

std::optional<std::uint64_t> WalReader::oldest_cursor() const noexcept {
    if (segments_.empty()) return std::nullopt;
    return segments_.begin()->first;
}

std::expected<WalReplayer, WalError> WalReader::read_from(std::uint64_t cursor) const {
    if (segments_.empty()) return WalReplayer({}, cursor);
    const std::uint64_t oldest = segments_.begin()->first;
    if (cursor < oldest) return std::unexpected(WalError::CursorTooOld{cursor, oldest});
    // The start segment is the last one whose key is at most the cursor.
    auto start = std::prev(segments_.upper_bound(cursor));
    std::vector<fs::path> paths;
    for (auto it = start; it != segments_.end(); ++it) paths.push_back(it->second);
    return WalReplayer(std::move(paths), cursor);
}

WalReplayer::WalReplayer(std::vector<fs::path> paths, std::uint64_t start_cursor)
    : paths_(std::move(paths)), start_cursor_(start_cursor) {}

std::optional<std::expected<WalRecord, WalError>> WalReplayer::next() {
    using Item = std::expected<WalRecord, WalError>;
    while (true) {
        if (!current_) {
            if (next_index_ == paths_.size()) return std::nullopt;
            auto opened = SegmentReader::open(paths_[next_index_++]);
            if (!opened) return Item(std::unexpect, WalError::Reader{std::move(opened.error())});
            current_.emplace(std::move(*opened));
        }
        auto item = current_->records().next();
        if (!item) {
            current_.reset();
            continue;
        }
        if (!*item) return Item(std::unexpect, WalError::Reader{std::move(item->error())});
        if ((*item)->cursor < start_cursor_) continue;
        return Item(std::move(**item));
    }
}

}  // namespace serin
