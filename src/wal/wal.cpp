#include "wal/wal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <new>
#include <vector>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/topic_files.hpp"
#include "wal/record.hpp"
#include "wal/segment_io.hpp"
#include "wal/segment_reader.hpp"
#include "wal/segment_writer.hpp"

namespace serin {

namespace fs = std::filesystem;

struct Wal::Inner {
    std::map<std::uint64_t, fs::path> segments;  // every known segment, the active one included
    std::map<std::uint64_t, std::uint64_t> sizes;  // closed segments only
    std::optional<SegmentWriter> writer;           // the active segment
    std::uint64_t active_segment_bytes = 0;
    std::uint64_t closed_bytes = 0;  // sum of `sizes`
};

// Why the log refuses appends: nothing yet, or which failure set the latch
// (the first one is kept).
enum class Refusal : std::uint8_t { None, FlusherDied, DurabilityLost };

struct Wal::Shared {
    std::mutex mutex;
    Inner inner;
    std::atomic<std::uint64_t> pending_cursor{0};
    std::atomic<std::uint64_t> durable_cursor{0};
    std::atomic<bool> shutdown{false};
    // Set once by the first failed write-out or sync of records, never
    // cleared: durable_cursor stays, appends are refused.
    std::atomic<Refusal> refusal{Refusal::None};
    std::atomic<std::uint64_t> appends_total{0};
    std::atomic<std::uint64_t> append_bytes_total{0};
    std::atomic<std::uint64_t> flushes_total{0};
};

namespace {

OsError os_error_of(const std::error_code& ec) {
    // libstdc++ reports file-system failures with errno values.
    return OsError::from_errno(ec.value());
}

std::expected<std::uint64_t, OsError> size_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(OsError::last());
    return static_cast<std::uint64_t>(st.st_size);
}

bool is_empty_file_error(const ReaderError& e) noexcept {
    const auto* h = std::get_if<ReaderError::Header>(&e.value);
    if (h == nullptr) return false;
    const auto* t = std::get_if<HeaderError::Truncated>(&h->error.value);
    return t != nullptr && t->len == 0;
}

// Adds to a counter that has a single writer at a time.
inline void bump(std::atomic<std::uint64_t>& counter, std::uint64_t by) noexcept {
    counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

void refuse_appends(Wal::Shared& s, Refusal why) noexcept {
    Refusal none = Refusal::None;
    s.refusal.compare_exchange_strong(none, why, std::memory_order_release, std::memory_order_relaxed);
}

// durable_cursor := `covered`, unless a failure has set the latch. The caller
// holds the mutex, under which appends make their syncs, so no failed sync of
// theirs (which may have taken the error that the caller's own sync would
// have seen) comes between the check and the store. The flusher's own
// failures end the flusher, and the destructor claims only after joining it.
void advance_durable_locked(Wal::Shared& s, std::uint64_t covered) noexcept {
    if (s.refusal.load(std::memory_order_acquire) != Refusal::None) return;
    s.durable_cursor.store(covered, std::memory_order_release);
}

// fdatasync of a segment file the log has not opened for writing.
std::expected<void, OsError> sync_segment(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::unexpected(OsError::last());
    return segment_io::sync_file(fd.get());
}

}  // namespace

namespace {

void flusher_loop(std::shared_ptr<Wal::Shared> s, std::chrono::nanoseconds interval) {
    constexpr std::chrono::nanoseconds longest_sleep = std::chrono::milliseconds(50);
    auto deadline = MonoClock::now() + interval;
    while (!s->shutdown.load(std::memory_order_acquire)) {
        const auto now = MonoClock::now();
        if (now < deadline) {
            sleep_for(std::min<std::chrono::nanoseconds>(deadline - now, longest_sleep));
            continue;
        }
        deadline = now + interval;

        UniqueFd dup;
        std::uint64_t covered = 0;
        {
            std::lock_guard lock(s->mutex);
            // A failure elsewhere (a rotation's sync, say): nothing more can
            // be claimed, whatever this thread's syncs return.
            if (s->refusal.load(std::memory_order_acquire) != Refusal::None) return;
            if (!s->inner.writer) continue;
            auto flushed = s->inner.writer->flush_and_dup();
            if (!flushed) {
                refuse_appends(*s, Refusal::FlusherDied);
                return;
            }
            dup = std::move(flushed->dup);
            covered = flushed->next_cursor;
        }
        // The slow part runs without the mutex; appends go on meanwhile.
        if (!segment_io::sync_file(dup.get())) {
            refuse_appends(*s, Refusal::FlusherDied);
            return;
        }
        {
            // A rotation's sync that failed meanwhile may have taken the
            // error this sync would have seen: the latch decides.
            std::lock_guard lock(s->mutex);
            advance_durable_locked(*s, covered);
        }
        s->flushes_total.fetch_add(1, std::memory_order_relaxed);
    }
}

// Starts the flusher thread (unnamed, default stack size).
std::expected<std::thread, WalError> spawn_flusher_thread(std::shared_ptr<Wal::Shared> shared,
                                                          std::chrono::nanoseconds interval) {
    try {
        return std::thread(flusher_loop, std::move(shared), interval);
    } catch (const std::system_error& e) {
        return std::unexpected(WalError::Internal{
            fmt::format("failed to spawn thread: {}", OsError::from_errno(e.code().value()).to_string())});
    } catch (const std::exception& e) {
        return std::unexpected(WalError::Internal{fmt::format("failed to spawn thread: {}", e.what())});
    }
}

}  // namespace

Wal::Wal(fs::path dir, const WalConfig& config, std::shared_ptr<Shared> shared)
    : dir_(std::move(dir)), config_(config), shared_(std::move(shared)) {}

Wal::Wal(Wal&& other) noexcept
    : dir_(std::move(other.dir_)),
      config_(other.config_),
      shared_(std::move(other.shared_)),
      flusher_(std::move(other.flusher_)),
      opened_at_(other.opened_at_),
      opened_unix_ns_(other.opened_unix_ns_) {}

std::expected<Wal, WalError> Wal::open(const fs::path& topic_dir, const WalConfig& config,
                                       std::uint64_t min_next) {
    fs::path dir = topic_files::wal(topic_dir);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(WalError::Io{os_error_of(ec)});
    // The log directory's own entry, without which none of its segments
    // would be found after a crash; synced at every open, since an open
    // killed after it made the directory leaves it unsynced.
    if (auto r = segment_io::sync_dir(topic_dir); !r) {
        return std::unexpected(WalError::Io{std::move(r.error())});
    }

    auto shared = std::make_shared<Shared>();
    Inner& in = shared->inner;

    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(WalError::Io{os_error_of(ec)});
    // Segments of 0 bytes: a process that ended between creating a segment
    // and writing its header leaves one behind, always as the newest
    // segment. That one holds no record and is dropped below like a
    // header-only one; anywhere else it is damage and fails the open.
    std::set<std::uint64_t> empty;
    for (const fs::directory_iterator end; it != end;) {
        const fs::path path = it->path();
        if (const auto key = parse_segment_name(path.filename().native())) {
            empty.erase(*key);
            if (auto r = recover_truncate(path); !r) {
                if (!is_empty_file_error(r.error())) {
                    return std::unexpected(WalError::Reader{std::move(r.error())});
                }
                empty.insert(*key);
            }
            auto size = size_of(path);
            if (!size) return std::unexpected(WalError::Io{std::move(size.error())});
            in.segments[*key] = path;
            in.sizes[*key] = *size;
        }
        it.increment(ec);
        if (ec) return std::unexpected(WalError::Io{os_error_of(ec)});
    }
    for (const std::uint64_t key : empty) {
        if (key != in.segments.rbegin()->first) {
            return std::unexpected(WalError::Reader{ReaderError::Header{HeaderError::Truncated{0}}});
        }
    }

    std::uint64_t next = min_next;
    std::optional<std::uint64_t> last;
    if (!in.segments.empty()) {
        const auto [newest, newest_path] = *in.segments.rbegin();
        segment_io::after_repair(newest_path);
        if (!empty.contains(newest)) {
            auto reader = SegmentReader::open(newest_path);
            if (!reader) return std::unexpected(WalError::Reader{std::move(reader.error())});
            RecordIter records = reader->records();
            while (auto item = records.next_cursor()) {
                // The repair has just cut every torn tail, so an error here
                // is a read failure: the next cursor cannot be known, and a
                // guess could reuse cursors that the segment still holds.
                if (!*item) return std::unexpected(WalError::Reader{std::move(item->error())});
                last = **item;
            }
        }
        if (last && *last == ~std::uint64_t{0}) {
            // No cursor follows the largest one; wrapping to 0 would name a
            // segment that exists, or reuse every cursor of the log.
            return std::unexpected(WalError::Reader{ReaderError::Io{OsError::with_text(
                IoKind::InvalidData,
                fmt::format("{} ends with cursor {}, the largest there is: no cursor can follow it",
                            newest_path.filename().string(), *last))}});
        }
        if (!last) {
            // Only its header, or not even that: a publisher opened the log
            // and went away before publishing, or ended while it created
            // the segment. The first append creates it anew.
            if (::unlink(newest_path.c_str()) != 0) {
                return std::unexpected(WalError::Io{OsError::last()});
            }
            if (auto r = segment_io::sync_dir(dir); !r) {
                return std::unexpected(WalError::Io{std::move(r.error())});
            }
            in.segments.erase(newest);
            in.sizes.erase(newest);
            next = std::max(newest, min_next);
        }
    }
    // What the repair left may still be in the page cache only: a publisher
    // that was killed before its flusher's pass, or that ran without a
    // flusher, leaves its newest segment so; one that stopped on a failed
    // rotation or retire, an older one. Every record counts as durable below,
    // so every segment is synced first (a clean file costs little).
    for (const auto& [key, path] : in.segments) {
        if (auto r = sync_segment(path); !r) return std::unexpected(WalError::Io{std::move(r.error())});
    }
    if (last) {
        next = std::max(*last + 1, min_next);
        if (auto r = start_segment_locked(in, dir, next); !r) return std::unexpected(std::move(r.error()));
    }
    for (const auto& [key, size] : in.sizes) in.closed_bytes += size;

    shared->pending_cursor.store(next, std::memory_order_release);
    shared->durable_cursor.store(next, std::memory_order_release);

    Wal wal(std::move(dir), config, shared);
    if (config.enabled && config.sync_mode == WalSyncMode::Interval) {
        auto flusher = spawn_flusher_thread(shared, config.flush_interval);
        if (!flusher) return std::unexpected(std::move(flusher.error()));
        wal.flusher_ = std::move(*flusher);
    }
    wal.opened_unix_ns_ = unix_now_ns();
    wal.opened_at_ = MonoClock::now();
    return wal;
}

Wal::~Wal() {
    if (!shared_) return;  // moved from
    shared_->shutdown.store(true, std::memory_order_release);
    if (flusher_.joinable()) flusher_.join();
    if (config_.enabled) {
        // Also after a failure: the write-out may still bring buffered
        // records to the file for the next open, though none of them is
        // claimed.
        std::lock_guard lock(shared_->mutex);
        if (shared_->inner.writer) {
            if (auto r = shared_->inner.writer->fsync()) {
                advance_durable_locked(*shared_, *r);
                shared_->flushes_total.fetch_add(1, std::memory_order_relaxed);
            } else {
                refuse_appends(*shared_, Refusal::DurabilityLost);
            }
        }
    }
}

void Wal::abandon_after_fork() noexcept {
    if (!shared_) return;
    // The handle names a thread of the parent: joining or detaching it here
    // would act on a thread this process does not have, so its lifetime ends
    // without its destructor.
    ::new (static_cast<void*>(&flusher_)) std::thread();
    // This process has no other thread, so the state is changed without
    // the mutex (which that thread may have held at the fork).
    Inner& in = shared_->inner;
    if (in.writer) {
        in.writer->abandon();
        in.writer.reset();
    }
    in.segments.clear();
    in.sizes.clear();
    // That thread's reference to the shared state is never given back here,
    // so the state cannot be freed: emptied, it is kept until the process
    // ends, as the parent's state rather than a leak of this one. Without
    // `shared_` the destructor has nothing to stop, write or sync.
    static constinit std::vector<std::shared_ptr<Shared>>* inherited = nullptr;
    try {
        if (inherited == nullptr) inherited = new std::vector<std::shared_ptr<Shared>>;
        inherited->push_back(std::move(shared_));
    } catch (const std::bad_alloc&) {
        shared_.reset();
    }
}

std::uint64_t Wal::pending_cursor() const noexcept {
    return shared_ ? shared_->pending_cursor.load(std::memory_order_acquire) : 0;
}

std::expected<void, WalError> Wal::append(std::uint64_t cursor, std::uint64_t timestamp_ns,
                                          ByteSpan payload) {
    if (!config_.enabled) return {};
    if (payload.size() > MAX_PAYLOAD_LEN) return std::unexpected(WalError::PayloadTooLarge{payload.size()});
    switch (shared_->refusal.load(std::memory_order_acquire)) {
        case Refusal::None:
            break;
        case Refusal::FlusherDied:
            return std::unexpected(WalError::FlusherDied{});
        case Refusal::DurabilityLost:
            return std::unexpected(WalError::DurabilityLost{});
    }

    std::lock_guard lock(shared_->mutex);
    Inner& in = shared_->inner;
    if (!in.writer) {
        if (auto r = start_segment_locked(in, dir_, cursor); !r) return r;
    } else if (in.active_segment_bytes + payload.size() + RECORD_OVERHEAD > config_.max_segment_bytes &&
               in.writer->next_cursor() != in.writer->first_cursor()) {
        // Rotation. A segment that holds no record yet is kept even when
        // this record alone passes the limit: its replacement would carry
        // the same name.
        if (auto r = in.writer->fsync(); !r) {
            // Its records may never reach the disk. The segment stays active
            // (appends are refused from now on), so that the final write-out
            // when the log is released can still bring what it buffers to
            // the file for the next open.
            refuse_appends(*shared_, Refusal::DurabilityLost);
            return std::unexpected(WalError::Writer{std::move(r.error())});
        }
        const std::uint64_t first = in.writer->first_cursor();
        const std::uint64_t bytes = in.writer->bytes_written();
        in.writer.reset();  // written out and synced: closing it writes nothing
        in.sizes[first] = bytes;
        in.closed_bytes += bytes;
        if (auto r = start_segment_locked(in, dir_, cursor); !r) return r;
    }

    if (auto r = in.writer->append(cursor, timestamp_ns, payload); !r) {
        // A failed write-out of records appended before this one is a
        // write-out of the log's records that failed, like a failed sync;
        // the refused record's own direct write leaves nothing behind.
        if (in.writer->write_out_failed()) refuse_appends(*shared_, Refusal::DurabilityLost);
        if (in.writer->has_torn_tail() && !retire_torn_segment_locked(in)) {
            refuse_appends(*shared_, Refusal::DurabilityLost);
        }
        return std::unexpected(WalError::Writer{std::move(r.error())});
    }
    in.active_segment_bytes = in.writer->bytes_written();
    shared_->pending_cursor.store(cursor + 1, std::memory_order_release);
    // Only appends write these two, and appends hold the mutex: a plain
    // relaxed update needs no locked instruction.
    bump(shared_->appends_total, 1);
    bump(shared_->append_bytes_total, payload.size());

    if (config_.sync_mode == WalSyncMode::EveryAppend) {
        auto synced = in.writer->fsync();
        if (!synced) {
            // The record stays appended and counted, but neither it nor any
            // later one can be proved durable.
            refuse_appends(*shared_, Refusal::DurabilityLost);
            return std::unexpected(WalError::Writer{std::move(synced.error())});
        }
        advance_durable_locked(*shared_, *synced);
        shared_->flushes_total.fetch_add(1, std::memory_order_relaxed);
    }

    if (in.active_segment_bytes + in.closed_bytes > config_.max_total_bytes) {
        enforce_retention_locked(config_.max_total_bytes, in, dir_);
    }
    return {};
}

std::expected<void, WalError> Wal::start_segment_locked(Inner& in, const fs::path& dir, std::uint64_t cursor) {
    fs::path path = dir / segment_file_name(cursor);
    auto writer = SegmentWriter::create(path, cursor);
    if (!writer) return std::unexpected(WalError::Writer{std::move(writer.error())});
    in.segments[cursor] = std::move(path);
    in.writer.emplace(std::move(*writer));
    in.active_segment_bytes = SEGMENT_HEADER_LEN;
    return {};
}

bool Wal::retire_torn_segment_locked(Inner& in) {
    // The active segment ends in part of a refused record that could not be
    // cut off. Nothing may follow it there, so the next append starts a new
    // segment named after its cursor. The next open's repair cuts the part.
    SegmentWriter old = std::move(*in.writer);
    in.writer.reset();
    in.active_segment_bytes = 0;
    const std::uint64_t first = old.first_cursor();
    const bool holds_records = old.next_cursor() != first;
    const std::uint64_t bytes = old.file_len();
    const bool synced = SegmentWriter::close(std::move(old)).has_value();
    if (!holds_records) {
        // Its name is the one the next segment needs, and it holds no record.
        ::unlink(in.segments[first].c_str());
        in.segments.erase(first);
        return true;
    }
    in.sizes[first] = bytes;
    in.closed_bytes += bytes;
    return synced;
}

void Wal::enforce_retention_locked(std::uint64_t max_total_bytes, Inner& in, const fs::path& dir) {
    bool deleted = false;
    while (in.active_segment_bytes + in.closed_bytes > max_total_bytes) {
        auto it = in.segments.begin();
        if (it != in.segments.end() && in.writer && it->first == in.writer->first_cursor()) ++it;
        if (it == in.segments.end()) break;
        ::unlink(it->second.c_str());  // a failed delete is forgotten all the same
        deleted = true;
        if (auto s = in.sizes.find(it->first); s != in.sizes.end()) {
            in.closed_bytes -= std::min(in.closed_bytes, s->second);
            in.sizes.erase(s);
        }
        in.segments.erase(it);
    }
    // Once for all the deletions. Retention never fails: a deletion that a
    // crash undoes brings back an old segment, no record is lost.
    if (deleted) (void)segment_io::sync_dir(dir);
}

WalStats Wal::stats() const {
    std::lock_guard lock(shared_->mutex);
    const Inner& in = shared_->inner;
    WalStats s;
    s.pending_cursor = shared_->pending_cursor.load(std::memory_order_acquire);
    s.durable_cursor = shared_->durable_cursor.load(std::memory_order_acquire);
    s.oldest_cursor = in.segments.empty() ? 0 : in.segments.begin()->first;
    s.active_segment_bytes = in.active_segment_bytes;
    s.total_wal_bytes = in.active_segment_bytes + in.closed_bytes;
    s.segments = in.segments.size();
    s.appends_total = shared_->appends_total.load(std::memory_order_relaxed);
    s.append_bytes_total = shared_->append_bytes_total.load(std::memory_order_relaxed);
    s.flushes_total = shared_->flushes_total.load(std::memory_order_relaxed);
    return s;
}

}  // namespace serin
