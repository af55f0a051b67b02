// One bus object's view of the host-wide bus of its name: topic names to
// topic directories, and this object's publishers cached by topic.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error.hpp"
#include "publisher.hpp"
#include "subscriber.hpp"

namespace serin {

class Bus {
public:
    // Cannot fail; touches no file.
    static Bus with_config(std::string name, BusConfig config);

    // A copy of the configuration whose base_dir is the bus directory.
    BusConfig topic_config() const;

    std::expected<Publisher*, Error> create_publisher(std::string_view topic);
    std::expected<void, Error> publish(std::string_view topic, ByteSpan data);
    std::expected<std::uint64_t, Error> publish_many(std::string_view topic,
                                                     std::vector<ByteSpan> payloads);
    std::expected<void, Error> wait_for_subscribers(std::string_view topic, std::uint64_t n,
                                                    Duration timeout);
    // Takes the cached publisher out, or creates one that is not cached.
    std::expected<Publisher, Error> take_publisher(std::string_view topic);
    std::optional<TopicStats> stats(std::string_view topic) const;
    // (cursor-table index, lag) of the claimed entries with lag >= threshold.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> slow_subscribers(
        std::string_view topic, std::uint64_t threshold) const;

    std::expected<Subscriber, Error> subscribe_timeout(std::string_view topic, Duration timeout) const;
    std::expected<Subscriber, Error> subscribe_with_history_timeout(std::string_view topic,
                                                                    std::uint64_t n,
                                                                    Duration timeout) const;
    std::expected<Subscriber, Error> subscribe_from_timeout(std::string_view topic,
                                                            std::uint64_t cursor,
                                                            Duration timeout) const;

    // Destroys the cached publisher, then removes the topic directory under
    // the producer lock.
    std::expected<void, Error> clean_topic(std::string_view topic);

    // In a forked child: drops the cached publishers, each abandoned first
    // (Publisher::abandon_after_fork), so that the bus works on as a bus of
    // the child with an empty cache.
    void abandon_publishers_after_fork() noexcept;

    const std::string& name() const noexcept { return name_; }
    const BusConfig& config() const noexcept { return config_; }

private:
    Bus(std::string name, BusConfig config) : name_(std::move(name)), config_(std::move(config)) {}

    // base_dir joined with the bus name.
    std::filesystem::path bus_dir() const;
    std::expected<void, Error> check_names(std::string_view topic) const;
    Publisher* cached(std::string_view topic);
    const Publisher* cached(std::string_view topic) const;
    std::expected<Publisher*, Error> find_or_create(std::string_view topic);

    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };

    std::string name_;
    BusConfig config_;
    std::unordered_map<std::string, Publisher, NameHash, std::equal_to<>> publishers_;
};

}  // namespace serin
