/*
 * Keeps the process-wide sink pointer and passes events to it. The release in install pairs with
 * the acquire in emit, so a thread that sees the sink sees it fully built.
 */
#include "logging.hpp"

namespace serin::log {

namespace detail {
constinit std::atomic<Sink*> installed_sink{nullptr};
}

bool install(std::unique_ptr<Sink> sink) noexcept {
    Sink* expected = nullptr;
    // On failure the unique_ptr still owns the new sink and destroys it.
    if (!detail::installed_sink.compare_exchange_strong(expected, sink.get(),
                                                        std::memory_order_acq_rel)) {
        return false;
    }
    // The sink lives until the process ends.
    (void)sink.release();
    return true;
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) noexcept {
    Sink* sink = detail::installed_sink.load(std::memory_order_acquire);
    if (sink == nullptr || !sink->enabled(level, target)) return;
    sink->write(Event{level, target, message, std::span<const Field>(fields.begin(), fields.size())});
}

}  // namespace serin::log
