// A log sink that records every event, installed once per test process.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "logging.hpp"

namespace serin::testing {

// One log event copied into owned strings. CaptureSink::write appends these under a lock, take()
// moves them out and leaves the store empty, and capture() reaches the one sink installed in the
// process.
struct CapturedEvent {
    log::Level level;
    std::string target;
    std::string message;
    std::string fields;  // "name=value name=value", texts quoted
};

class CaptureSink : public log::Sink {
public:
    bool enabled(log::Level, std::string_view) const noexcept override { return true; }
    void write(const log::Event& e) noexcept override {
        std::string fields;
        for (const auto& f : e.fields) {
            // Empty only before the first field, as each field adds at least '='; text a of x and
            // number n of 3 give a="x" n=3.
            if (!fields.empty()) fields += ' ';
            fields += f.name;
            fields += '=';
            switch (f.kind) {
                case log::Field::Kind::Text: fields += fmt::format("\"{}\"", f.str); break;
                case log::Field::Kind::Unsigned: fields += std::to_string(f.number); break;
                case log::Field::Kind::Bool: fields += f.number != 0 ? "true" : "false"; break;
                case log::Field::Kind::Display: fields += f.str; break;
            }
        }
        std::lock_guard g(mutex_);
        events_.push_back({e.level, std::string(e.target), std::string(e.message), std::move(fields)});
    }

    std::vector<CapturedEvent> take() {
        std::lock_guard g(mutex_);
        return std::exchange(events_, {});
    }

    // The events with `message`, in order.
    std::vector<CapturedEvent> take(std::string_view message) {
        std::vector<CapturedEvent> out;
        // take() empties the whole store, so events with other messages are discarded. It locks
        // mutex_ itself; holding that lock here would deadlock.
        for (auto& e : take()) {
            if (e.message == message) out.push_back(std::move(e));
        }
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<CapturedEvent> events_;
};

// The process's capturing sink, installed on first use.
inline CaptureSink& capture() {
    static CaptureSink* const sink = [] {
        auto owned = std::make_unique<CaptureSink>();
        // Taken before the move, which leaves owned null.
        CaptureSink* raw = owned.get();
        if (!log::install(std::move(owned))) std::abort();
        return raw;
    }();
    // Each call discards earlier events, so call it before the action under test and keep the
    // reference.
    sink->take();
    return *sink;
}

}  // namespace serin::testing
