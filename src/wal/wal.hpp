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

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <thread>

#include "base/bytes.hpp"
#include "base/duration.hpp"
#include "wal/wal_types.hpp"

namespace serin {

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
