// Where the files of one topic live. Every process of a topic, whichever bus
// object or language it comes from, finds them under these names, so they
// are spelled here once:
//
//   <bus directory>/<topic>/   the topic directory
//       ring.mmap              the ring file
//       signal.sock            the publisher's wake-up socket
//       producer.lock          the producer lock
//       wal/                   the log's segments
#pragma once

#include <filesystem>
#include <string_view>

namespace serin::topic_files {

// The topic directory. `topic` is one plain path component (the bus checks
// it), so the directory lies inside `bus_dir`.
inline std::filesystem::path dir(const std::filesystem::path& bus_dir, std::string_view topic) {
    return bus_dir / std::filesystem::path(topic);
}

inline std::filesystem::path ring(const std::filesystem::path& topic_dir) { return topic_dir / "ring.mmap"; }
inline std::filesystem::path socket(const std::filesystem::path& topic_dir) { return topic_dir / "signal.sock"; }
inline std::filesystem::path producer_lock(const std::filesystem::path& topic_dir) {
    return topic_dir / "producer.lock";
}
inline std::filesystem::path wal(const std::filesystem::path& topic_dir) { return topic_dir / "wal"; }

}  // namespace serin::topic_files
