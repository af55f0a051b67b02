/*
 * Maps topic names to directories below the bus directory and keeps at most one publisher per
 * topic in a map. Publishing and waiting for subscribers check both names, then reuse the cached
 * publisher or create it on first use. Subscribing also checks the names but leaves the cache
 * alone and hands the subscriber to the caller. The statistics calls only look into the cache and
 * create nothing.
 */
#include "bus.hpp"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "base/topic_files.hpp"
#include "producer_lock.hpp"

namespace serin {

namespace {

// One plain path component: not empty, not "." or "..", no "/" or NUL.
bool plain_component(std::string_view name) noexcept {
    // A slash could lead out of the parent directory, since joining an absolute path replaces the
    // left side, and a NUL would cut the C string passed to stat() short. Names such as "..." or
    // ".a" pass.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// The {:?} format quotes and escapes the name, so a NUL or a control character in it stays visible
// in the message.
Error invalid_name(std::string_view what, std::string_view name) {
    return Error::io(OsError::with_text(
        IoKind::InvalidInput,
        fmt::format("invalid {} name {:?}: it must be one plain path component (not empty, "
                    "\".\" or \"..\", and without \"/\" or NUL)",
                    what, name)));
}

}  // namespace

// The name is not checked here because there is no way to return an error; a bad one is reported
// by the first call that runs check_names.
Bus Bus::with_config(std::string name, BusConfig config) { return Bus(std::move(name), std::move(config)); }

std::filesystem::path Bus::bus_dir() const { return config_.base_dir / name_; }

// With base_dir "/b" and the bus name "x", publishers and subscribers get "/b/x" as their
// base_dir.
BusConfig Bus::topic_config() const {
    BusConfig c = config_;
    c.base_dir = bus_dir();
    return c;
}

void Bus::abandon_publishers_after_fork() noexcept {
    // clear() runs the destructors, so every publisher has to be abandoned before it.
    for (auto& [topic, publisher] : publishers_) publisher.abandon_after_fork();
    publishers_.clear();
}

std::expected<void, Error> Bus::check_names(std::string_view topic) const {
    if (!plain_component(name_)) return std::unexpected(invalid_name("bus", name_));
    if (!plain_component(topic)) return std::unexpected(invalid_name("topic", topic));
    return {};
}

Publisher* Bus::cached(std::string_view topic) {
    auto it = publishers_.find(topic);
    return it == publishers_.end() ? nullptr : &it->second;
}

const Publisher* Bus::cached(std::string_view topic) const {
    auto it = publishers_.find(topic);
    return it == publishers_.end() ? nullptr : &it->second;
}

// Map nodes do not move on a rehash, so the returned pointer holds until the topic's entry is
// erased or extracted. If the topic is already cached, emplace keeps the old entry, the pointer
// refers to that one, and the new publisher is destroyed on return.
std::expected<Publisher*, Error> Bus::create_publisher(std::string_view topic) {
    auto created = Publisher::create(topic, topic_config());
    if (!created) return std::unexpected(std::move(created.error()));
    auto [it, inserted] = publishers_.emplace(std::string(topic), std::move(*created));
    (void)inserted;
    return &it->second;
}

std::expected<Publisher*, Error> Bus::find_or_create(std::string_view topic) {
    if (auto ok = check_names(topic); !ok) return std::unexpected(std::move(ok.error()));
    if (Publisher* p = cached(topic)) return p;
    return create_publisher(topic);
}

std::expected<void, Error> Bus::publish(std::string_view topic, ByteSpan data) {
    auto p = find_or_create(topic);
    if (!p) return std::unexpected(std::move(p.error()));
    return (*p)->publish(data);
}

std::expected<std::uint64_t, Error> Bus::publish_many(std::string_view topic,
                                                      std::vector<ByteSpan> payloads) {
    auto p = find_or_create(topic);
    if (!p) return std::unexpected(std::move(p.error()));
    return (*p)->publish_many(payloads);
}

std::expected<void, Error> Bus::wait_for_subscribers(std::string_view topic, std::uint64_t n,
                                                     Duration timeout) {
    auto p = find_or_create(topic);
    if (!p) return std::unexpected(std::move(p.error()));
    return (*p)->wait_for_subscribers(n, timeout);
}

// Afterwards the cache has no entry for the topic, whether the publisher was extracted or newly
// created, so stats() returns nothing for it. Pointers handed out earlier for an extracted entry
// dangle, as its node dies here.
std::expected<Publisher, Error> Bus::take_publisher(std::string_view topic) {
    if (auto ok = check_names(topic); !ok) return std::unexpected(std::move(ok.error()));
    if (auto it = publishers_.find(topic); it != publishers_.end()) {
        auto node = publishers_.extract(it);
        return std::move(node.mapped());
    }
    return Publisher::create(topic, topic_config());
}

std::optional<TopicStats> Bus::stats(std::string_view topic) const {
    const Publisher* p = cached(topic);
    if (p == nullptr) return std::nullopt;
    return p->stats();
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> Bus::slow_subscribers(
    std::string_view topic, std::uint64_t threshold) const {
    const Publisher* p = cached(topic);
    // An empty list therefore means either no cached publisher or no subscriber at the threshold.
    if (p == nullptr) return {};
    return p->slow_subscribers(threshold);
}

std::expected<Subscriber, Error> Bus::subscribe_timeout(std::string_view topic, Duration timeout) const {
    if (auto ok = check_names(topic); !ok) return std::unexpected(std::move(ok.error()));
    return Subscriber::connect_with(topic, topic_config(), timeout, StartPosition::Latest{});
}

std::expected<Subscriber, Error> Bus::subscribe_with_history_timeout(std::string_view topic,
                                                                     std::uint64_t n,
                                                                     Duration timeout) const {
    if (auto ok = check_names(topic); !ok) return std::unexpected(std::move(ok.error()));
    return Subscriber::connect_with(topic, topic_config(), timeout, StartPosition::History{n});
}

std::expected<Subscriber, Error> Bus::subscribe_from_timeout(std::string_view topic,
                                                             std::uint64_t cursor,
                                                             Duration timeout) const {
    if (auto ok = check_names(topic); !ok) return std::unexpected(std::move(ok.error()));
    return Subscriber::connect_with(topic, topic_config(), timeout, StartPosition::FromCursor{cursor});
}

std::expected<void, Error> Bus::clean_topic(std::string_view topic) {
    if (auto ok = check_names(topic); !ok) return std::unexpected(std::move(ok.error()));
    // Our own publisher goes first: it closes its log, then its lock.
    if (auto it = publishers_.find(topic); it != publishers_.end()) publishers_.erase(it);

    const std::filesystem::path dir = topic_files::dir(bus_dir(), topic);
    struct stat st {};
    // Leaves before the lock is requested, because the lock's file lives inside the topic
    // directory.
    if (::stat(dir.c_str(), &st) != 0) return {};

    // Held in a local until the function returns, so it covers the whole removal. If it cannot be
    // had, the directory stays untouched, but the cached publisher is already gone.
    auto lock = acquire_producer_lock(topic, dir);
    if (!lock) return std::unexpected(std::move(lock.error()));
    std::error_code ec;
    // With the error code overload a failure is returned instead of thrown; part of the directory
    // may be deleted by then.
    std::filesystem::remove_all(dir, ec);
    // The lock is released after the removal, whatever its outcome.
    if (ec) return std::unexpected(Error::io(OsError::from_errno(ec.value())));
    return {};
}

}  // namespace serin
