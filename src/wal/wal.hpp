// The open write-ahead log of one topic: repair, sync and continuation at
// open, dense appends to one active segment, rotation and retention, a
// flusher thread that writes out and syncs the active segment every flush
// interval, and a final sync when it is destroyed.
//
// durable_cursor is a promise about the disk: every record below it has been
// written out and synced, in a file whose directory entry is synced. Once a
// write-out or sync of records fails, the kernel may already have dropped
// them, so no later sync can prove them durable: from then on durable_cursor
// stays where it is and every append is refused, until the log is opened
// again (the open syncs what it finds before it counts anything durable).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "bytes.hpp"
#include "duration.hpp"
#include "os_error.hpp"
#include "wal/segment_reader.hpp"
#include "wal/segment_writer.hpp"

namespace serin {

enum class WalSyncMode : std::uint8_t {
    OnClose = 0,      // no flusher, no per-append sync
    Interval = 1,     // flusher thread every flush_interval
    EveryAppend = 2,  // sync after each append
};

struct WalConfig {
    std::chrono::nanoseconds flush_interval = std::chrono::milliseconds(5);
    std::uint64_t max_segment_bytes = 64ull << 20;
    std::uint64_t max_total_bytes = 1ull << 30;
    bool enabled = true;
    WalSyncMode sync_mode = WalSyncMode::Interval;
};

struct WalStats {
    std::uint64_t pending_cursor = 0;
    std::uint64_t durable_cursor = 0;
    std::uint64_t oldest_cursor = 0;
    std::uint64_t active_segment_bytes = 0;
    std::uint64_t total_wal_bytes = 0;
    std::uint64_t segments = 0;
    std::uint64_t appends_total = 0;
    std::uint64_t append_bytes_total = 0;
    std::uint64_t flushes_total = 0;
};

struct WalError {
    struct Io {
        OsError error;
    };
    struct Writer {
        WriterError error;
    };
    struct Reader {
        ReaderError error;
    };
    struct CursorTooOld {
        std::uint64_t cursor;
        std::uint64_t oldest;
    };
    struct FlusherDied {};
    // A write-out or sync of the log's records failed (rotation, the retire
    // of a torn segment, the per-append sync): the log takes no more appends.
    struct DurabilityLost {};
    struct PayloadTooLarge {
        std::uint64_t len;
    };
    // A broken invariant or a resource the system cannot do without (the
    // flusher thread could not be started). The Python layer raises its
    // internal-failure exception for it.
    struct Internal {
        std::string message;
    };
    using Value = std::variant<Io, Writer, Reader, CursorTooOld, FlusherDied, DurabilityLost,
                               PayloadTooLarge, Internal>;
    Value value;

    template <class T>
        requires std::is_constructible_v<Value, T&&>
    WalError(T&& v) : value(std::forward<T>(v)) {}

    std::string to_string() const;
};

class Wal {
public:
    // `topic_dir` is the topic directory; the log lives in its "wal".
    // `min_next` is the lowest cursor the log may continue at: the publisher
    // passes the tail that the topic's ring file showed, so that cursors a
    // crashed predecessor handed out but never wrote out are not given to
    // other messages. Records it lost become a gap, which replay crosses.
    static std::expected<Wal, WalError> open(const std::filesystem::path& topic_dir,
                                             const WalConfig& config, std::uint64_t min_next = 0);

    Wal(Wal&&) noexcept;
    Wal& operator=(Wal&&) = delete;
    Wal(const Wal&) = delete;
    // Stops and joins the flusher, gives the active segment a final
    // write-out and fdatasync.
    ~Wal();

    // For a copy of the log inherited by a forked child, which the process
    // that opened it goes on writing: forgets the flusher thread (it does not
    // exist in the child) without joining it, drops the active segment's
    // buffered records unwritten and closes the child's descriptor of it.
    // Destruction then writes, syncs and joins nothing. Takes no lock: the
    // parent's flusher may have held the mutex at the fork. Only for a
    // process with no other thread using the log.
    void abandon_after_fork() noexcept;

    std::expected<void, WalError> append(std::uint64_t cursor, std::uint64_t timestamp_ns,
                                         ByteSpan payload);
    WalStats stats() const;

    // The cursor the next append must carry (acquire load).
    std::uint64_t pending_cursor() const noexcept;
    MonoTime opened_at() const noexcept { return opened_at_; }
    std::uint64_t opened_unix_ns() const noexcept { return opened_unix_ns_; }
    const std::filesystem::path& dir() const noexcept { return dir_; }
    const WalConfig& config() const noexcept { return config_; }

    struct Shared;  // state shared with the flusher thread

private:
    struct Inner;  // segment bookkeeping, under the mutex of Shared

    Wal(std::filesystem::path dir, const WalConfig& config, std::shared_ptr<Shared> shared);

    // Creates the segment of `cursor` in `dir` and makes it the active one.
    // No segment is active. The mutex is held (or the log is still opening).
    static std::expected<void, WalError> start_segment_locked(Inner& inner, const std::filesystem::path& dir,
                                                              std::uint64_t cursor);

    // Deletes the oldest segments other than the active one while the log
    // is larger than `max_total_bytes`, then syncs the log directory once.
    // The mutex is held.
    static void enforce_retention_locked(std::uint64_t max_total_bytes, Inner& inner,
                                         const std::filesystem::path& dir);
    // Takes an active segment out whose file ends in an uncut fragment.
    // False when its records could not be synced.
    static bool retire_torn_segment_locked(Inner& inner);

    std::filesystem::path dir_;
    WalConfig config_;
    std::shared_ptr<Shared> shared_;
    std::thread flusher_;
    MonoTime opened_at_{};
    std::uint64_t opened_unix_ns_ = 0;
};

}  // namespace serin
