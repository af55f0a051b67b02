/*
 * Exposes the core bus and its publishers to Python as two classes, _NativeBus and TopicPublisher.
 * The constructor turns its arguments into a BusConfig and a Bus stored inside the Python object.
 * A method call then converts its arguments, calls the core, and turns the outcome into a Python
 * object or an exception. topic() moves a publisher out of the bus into a TopicPublisher, which
 * from then on publishes without going back to the bus. Both kinds of object remember their owning
 * process, which decides after a fork whether the publishers inside may still be used. Where a
 * core call runs without the GIL, arguments are converted before it is released and errors are
 * raised once it is held again.
 */
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "binding.hpp"
#include "bus.hpp"
#include "classes.hpp"
#include "exceptions.hpp"
#include "base/utf8.hpp"

namespace serin::py {

namespace {

// What a _NativeBus object holds: the core bus and the process whose
// publishers its cache holds. In a forked child the bus abandons the
// inherited publishers on its first call or at its destruction, and from
// then on is a bus of the child (see the class documentation).
struct BusState {
    Bus bus;
    // Default construction marks the current process as the owner. In a forked child the copied
    // value still means the parent, so here() is false there until the owner is replaced.
    Owner owner;

    explicit BusState(Bus&& b) noexcept : bus(std::move(b)) {}
    // Deleting the copy operations also suppresses the implicit moves, so a BusState stays where
    // it was built, inside its Python object.
    BusState(const BusState&) = delete;
    BusState& operator=(const BusState&) = delete;
    // The body runs before the members are destroyed, so inherited publishers are abandoned before
    // the Bus destructor could close them as if they were the child's own. Once the child has
    // claimed the bus, here() is true and destruction takes the normal path.
    ~BusState() {
        if (!owner.here()) bus.abandon_publishers_after_fork();
    }

    // Readies the bus for a call in the current process. It returns true on every path, because a
    // bus, unlike a TopicPublisher, can start afresh in a child.
    bool claim_for_this_process() noexcept {
        if (!owner.here()) {
            bus.abandon_publishers_after_fork();
            // Must follow the abandoning. Without it here() would stay false and each later call
            // would abandon the publishers the child had opened since. For a bus made in process
            // 100, the first call in child 101 abandons and records 101; the second finds here()
            // true and leaves the cache alone.
            owner = Owner{};
        }
        return true;
    }
};

// What a TopicPublisher object holds: the publisher and the process that
// made it. In a forked child the copy refuses every call that would use the
// publisher and, when destroyed, abandons it (Publisher::abandon_after_fork).
struct PubState {
    Publisher pub;
    Owner owner;

    explicit PubState(Publisher&& p) noexcept : pub(std::move(p)) {}
    PubState(const PubState&) = delete;
    PubState& operator=(const PubState&) = delete;
    // As with BusState, this has to happen in the body, ahead of the Publisher destructor. There
    // is no re-claiming here, so in a child the destructor takes this branch whatever was called
    // before.
    ~PubState() {
        if (!owner.here()) pub.abandon_after_fork();
    }

    // In the owning process the short circuit skips refuse(). Elsewhere its result becomes the
    // answer, and the owner is left unchanged, so later calls in the child are refused as well.
    bool claim_for_this_process() noexcept { return owner.here() || owner.refuse("TopicPublisher"); }
};

// The native objects behind _NativeBus and TopicPublisher.
using PyBus = Native<BusState>;
using PyTopicPublisher = Native<PubState>;

// The type objects, null until bus_type() or topic_publisher_type() is first called. Being
// constinit, they hold null before any dynamic initialisation runs.
constinit PyTypeObject* bus_slot = nullptr;
constinit PyTypeObject* topic_publisher_slot = nullptr;

// ===========================================================================
// Constructor

// The quoted form of a text: inside double quotes, with backslash, double
// quote and control characters (C0, DEL and C1) escaped. Other characters,
// invisible ones included, stay as they are.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    while (!s.empty()) {
        // The interpreter gives well-formed UTF-8. A byte that began no
        // character would count as one of its own, of the byte's value.
        const std::size_t len = std::max<std::size_t>(utf8::sequence_length(s), 1);
        const char32_t cp = utf8::decode(s.data(), len);
        switch (cp) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\0': out += "\\0"; break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                } else {
                    // Copies the original bytes rather than encoding the code point again, so a
                    // multi-byte character passes through unchanged.
                    out.append(s.substr(0, len));
                }
        }
        s.remove_prefix(len);
    }
    out += '"';
    return out;
}

// True if `type` is numpy's boolean scalar type, told by its module and name
// ("numpy.bool_", or "numpy.bool" since numpy 2) so that numpy need not be
// imported.
bool is_numpy_bool(PyTypeObject* type) noexcept {
    Ref module(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    // The second lookup is skipped when the first failed, since attribute access must not run with
    // an exception already pending.
    Ref name(module ? PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__") : nullptr);
    if (!module || !name) {
        // A failed lookup only means that this is not the type sought. The exception is dropped so
        // that the caller can raise its own TypeError.
        PyErr_Clear();
        return false;
    }
    // A class may set __module__ to something other than a string, and the ASCII comparison
    // accepts only str objects, so both type checks come first.
    return PyUnicode_Check(module.get()) && PyUnicode_Check(name.get()) &&
           PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
           (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
            PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0);
}

// True, False, or a numpy boolean scalar's truth value.
std::optional<bool> to_flag(PyObject* o, const char* param) {
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    if (is_numpy_bool(Py_TYPE(o))) {
        const int truth = PyObject_IsTrue(o);
        if (truth < 0) return std::nullopt;
        return truth != 0;
    }
    PyErr_Format(PyExc_TypeError, "argument '%s': expected bool, got %s", param, Py_TYPE(o)->tp_name);
    return std::nullopt;
}

// The two numbers are how many arguments are required and how many may be given by position. Here
// only name is required, and the options after it are keyword-only. The order of the names fixes
// the indexes that bus_new_impl uses.
constexpr Signature<7> BUS_NEW{
    "_NativeBus",
    {"name", "base_dir", "capacity", "slot_size", "max_subscribers", "backpressure", "wal_enabled"},
    1,
    1,
};

// Builds the bus from the bound arguments, a[i] belonging to names[i]. The types of the arguments
// are converted first, in signature order, and values are checked afterwards, so capacity=0
// together with wal_enabled="x" reports the TypeError for wal_enabled.
PyObject* bus_new_impl(PyTypeObject* type, PyObject* const* a) {
    // An omitted argument arrives as null, and an explicit None counts the same, which lets a
    // wrapper forward None to get the default.
    const auto given = [&](int i) { return a[i] != nullptr && a[i] != Py_None; };
    const char* const* names = BUS_NEW.names.data();

    auto name = to_text(a[0], names[0]);
    if (!name) return nullptr;
    std::string base_dir = "/tmp/serin";
    if (given(1)) {
        auto t = to_text(a[1], names[1]);
        if (!t) return nullptr;
        base_dir = std::string(*t);
    }
    std::uint32_t nums[3] = {256, 65536, 16};  // capacity, slot_size, max_subscribers
    // Entry i of nums belongs to argument 2 + i. With slot_size=1024 as the only number given, i =
    // 1 reads a[3] and nums becomes {256, 1024, 16}.
    for (int i = 0; i < 3; ++i) {
        if (!given(2 + i)) continue;
        auto v = to_u32(a[2 + i], names[2 + i]);
        if (!v) return nullptr;
        nums[i] = *v;
    }
    // Stays empty when the argument is absent, which keeps the default policy below. An empty
    // string is still a given value: it matches neither name and ends in the ValueError.
    std::optional<std::string_view> backpressure;
    if (given(5)) {
        backpressure = to_text(a[5], names[5]);
        if (!backpressure) return nullptr;
    }
    bool wal_enabled = true;
    if (given(6)) {
        auto f = to_flag(a[6], names[6]);
        if (!f) return nullptr;
        wal_enabled = *f;
    }

    if (nums[0] == 0) {
        PyErr_SetString(PyExc_ValueError, "capacity must be at least 1");
        return nullptr;
    }
    Backpressure policy = Backpressure::Error;
    if (backpressure) {
        if (*backpressure == "error") {
            policy = Backpressure::Error;
        } else if (*backpressure == "drop_oldest") {
            policy = Backpressure::DropOldest;
        } else {
            const std::string msg =
                fmt::format("backpressure must be \"error\" or \"drop_oldest\", got {}", quoted(*backpressure));
            PyErr_SetString(PyExc_ValueError, msg.c_str());
            return nullptr;
        }
    }

    BusConfig config;
    config.base_dir = std::move(base_dir);
    config.capacity = nums[0];
    config.slot_size = nums[1];
    config.max_subscribers = nums[2];
    config.backpressure = policy;
    // Resets the whole log configuration, so the settings that follow have to come after it,
    // wal_enabled included.
    config.wal = WalConfig{};
    config.wal.flush_interval = std::chrono::milliseconds(5);
    // Segments are limited to 64 MiB (67,108,864 bytes) and the total to 1 GiB (1,073,741,824
    // bytes), the size of 16 full segments.
    config.wal.max_segment_bytes = 64ull << 20;
    config.wal.max_total_bytes = 1ull << 30;
    config.wal.sync_mode = WalSyncMode::Interval;
    config.wal.enabled = wal_enabled;

    Bus bus = Bus::with_config(std::string(*name), std::move(config));
    return make_native<BusState>(type, std::move(bus));  // on failure the Bus is destroyed here
}

// The tp_new entry point, called straight from the interpreter's C code. Building strings and
// formatting messages can throw, and a C++ exception must not unwind through C frames, so the work
// runs inside guarded().
PyObject* bus_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* a[BUS_NEW.size];
    if (!bind_tuple(BUS_NEW, args, kwargs, a)) return nullptr;
    return guarded([&] { return bus_new_impl(type, a); });
}

// ===========================================================================
// _NativeBus methods

PyObject* wrap_publisher(Publisher&& p) noexcept {
    return new_instance<PubState>(topic_publisher_type, "TopicPublisher", std::move(p));
}

constexpr Signature<2> BUS_PUBLISH{"_NativeBus.publish", {"topic", "data"}, 2, 2};
PyObject* bus_publish(PyObject*, BusState& state, Args& a) {
    Bus& bus = state.bus;
    auto topic = a.text(0);
    if (!topic) return nullptr;
    auto data = a.bytes(1);
    if (!data) return nullptr;
    // Only the core call runs without the GIL, so the lambda must not touch Python objects through
    // the C API. Other Python threads can run meanwhile and may call methods of this same bus.
    auto r = without_gil([&] { return bus.publish(*topic, *data); });
    if (!r) return raise_error(std::move(r.error()));
    return none();
}

constexpr Signature<2> BUS_PUBLISH_MANY{"_NativeBus.publish_many", {"topic", "payloads"}, 2, 2};
// Unlike bus_publish this keeps the GIL throughout, because the slices point into bytes objects
// owned by Python. The local payloads object must outlive the core call for the same reason.
PyObject* bus_publish_many(PyObject*, BusState& state, Args& a) {
    Bus& bus = state.bus;
    auto topic = a.text(0);
    if (!topic) return nullptr;
    PayloadList payloads;
    if (!payloads.convert(a[1], a.name(1))) return nullptr;
    auto r = bus.publish_many(*topic, payloads.take_slices());
    if (!r) return raise_error(std::move(r.error()));
    // A short count is a normal return and not an error: with five payloads and room for three
    // under the "error" policy the caller gets 3 and can retry from index 3.
    return u64(*r);
}

constexpr Signature<1> BUS_TOPIC{"_NativeBus.topic", {"name"}, 1, 1};
PyObject* bus_topic(PyObject*, BusState& state, Args& a) {
    Bus& bus = state.bus;
    auto name = a.text(0);
    if (!name) return nullptr;
    // The publisher leaves the bus's cache. Afterwards stats() on the bus returns None for this
    // topic unless the bus gets a publisher for it again; TopicPublisher.stats() reports it
    // instead.
    auto r = bus.take_publisher(*name);
    if (!r) return raise_error(std::move(r.error()));
    return wrap_publisher(std::move(*r));
}

// The common end of the three subscribe methods. The argument is evaluated before the call, so
// without_gil has already taken the GIL back by the time an exception is raised or the
// Subscription object is created.
PyObject* wrap_subscriber(std::expected<Subscriber, Error>&& r) noexcept {
    if (!r) return raise_error(std::move(r.error()));
    return make_subscription(std::move(*r));
}

constexpr Signature<2> BUS_SUBSCRIBE{"_NativeBus.subscribe", {"topic", "timeout_secs"}, 1, 2};
PyObject* bus_subscribe(PyObject*, BusState& state, Args& a) {
    Bus& bus = state.bus;
    auto topic = a.text(0);
    if (!topic) return nullptr;
    // The second argument of timeout() is the default in seconds, used when the caller gives none.
    // An empty result means that the conversion failed, not that there is no time limit.
    auto timeout = a.timeout(1, 30.0);
    if (!timeout) return nullptr;
    return wrap_subscriber(without_gil([&] { return bus.subscribe_timeout(*topic, *timeout); }));
}

constexpr Signature<3> BUS_SUBSCRIBE_HISTORY{
    "_NativeBus.subscribe_with_history", {"topic", "n_messages_back", "timeout_secs"}, 2, 3};
PyObject* bus_subscribe_with_history(PyObject*, BusState& state, Args& a) {
    Bus& bus = state.bus;
    auto topic = a.text(0);
    if (!topic) return nullptr;
    // Has no default, so the argument is required, as the signature's count of two says. With the
    // default capacity of 256, a request for 1000 messages back can replay at most 256.
    auto n = a.u64(1);
    if (!n) return nullptr;
    auto timeout = a.timeout(2, 30.0);
    if (!timeout) return nullptr;
    return wrap_subscriber(
        without_gil([&] { return bus.subscribe_with_history_timeout(*topic, *n, *timeout); }));
}

constexpr Signature<3> BUS_SUBSCRIBE_FROM{
    "_NativeBus.subscribe_from", {"topic", "cursor", "timeout_secs"}, 2, 3};
PyObject* bus_subscribe_from(PyObject*, BusState& state, Args& a) {
    Bus& bus = state.bus;
    auto topic = a.text(0);
    if (!topic) return nullptr;
    // An absolute position, in contrast to the distance behind the tail that
    // subscribe_with_history takes. A cursor that can no longer be served comes back as an error
    // in the result, and wrap_subscriber raises it.
    auto cursor = a.u64(1);
    if (!cursor) return nullptr;
    auto timeout = a.timeout(2, 30.0);
    if (!timeout) return nullptr;
    return wrap_subscriber(without_gil([&] { return bus.subscribe_from_timeout(*topic, *cursor, *timeout); }));
}

constexpr Signature<3> BUS_WAIT{"_NativeBus.wait_for_subscribers", {"topic", "n", "timeout_secs"}, 1, 3};
PyObject* bus_wait_for_subscribers(PyObject*, BusState& state, Args& a) {
    Bus& bus = state.bus;
    auto topic = a.text(0);
    if (!topic) return nullptr;
    // The first 1 is the argument's index and the second its default, so leaving n out waits for a
    // single subscriber.
    auto n = a.u64(1, 1);
    if (!n) return nullptr;
    auto timeout = a.timeout(2, 30.0);
    if (!timeout) return nullptr;
    auto r = without_gil([&] { return bus.wait_for_subscribers(*topic, *n, *timeout); });
    if (!r) return raise_error(std::move(r.error()));
    return none();
}

constexpr Signature<1> BUS_STATS{"_NativeBus.stats", {"topic"}, 1, 1};
PyObject* bus_stats(PyObject*, BusState& state, Args& a) {
    Bus& bus = state.bus;
    auto topic = a.text(0);
    if (!topic) return nullptr;
    auto s = bus.stats(*topic);
    // An empty result is an ordinary answer here and becomes None without an exception.
    if (!s) return none();
    return make_topic_stats(std::move(*s));
}

constexpr Signature<2> BUS_SLOW{"_NativeBus.slow_subscribers", {"topic", "threshold"}, 2, 2};
PyObject* bus_slow_subscribers(PyObject*, BusState& state, Args& a) {
    Bus& bus = state.bus;
    auto topic = a.text(0);
    if (!topic) return nullptr;
    auto threshold = a.u64(1);
    if (!threshold) return nullptr;
    // The result is complete before any Python object is made, so its size can fix the length of
    // the list. An empty result gives an empty list.
    const auto slow = bus.slow_subscribers(*topic, *threshold);
    Ref list(PyList_New(static_cast<Py_ssize_t>(slow.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < slow.size(); ++i) {
        // Each entry becomes a (cursor_idx, lag) tuple; subscriber 3 lagging by 40 gives (3, 40).
        // Py_BuildValue is variadic and K reads an unsigned long long, so the casts must stay.
        PyObject* t = Py_BuildValue("(KK)", static_cast<unsigned long long>(slow[i].first),
                                    static_cast<unsigned long long>(slow[i].second));
        // The Ref frees the partly filled list. PyList_New sets its slots to null, and list
        // destruction tolerates slots that are still null.
        if (t == nullptr) return nullptr;
        // Takes over the reference to t, so there must be no Py_DECREF for it here. The macro does
        // not release an old item, which is fine only because each slot of the new list is filled
        // once.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
    }
    return list.release();
}

constexpr Signature<1> BUS_CLEAN{"_NativeBus.clean_topic", {"topic"}, 1, 1};
PyObject* bus_clean_topic(PyObject*, BusState& state, Args& a) {
    Bus& bus = state.bus;
    auto topic = a.text(0);
    if (!topic) return nullptr;
    auto r = bus.clean_topic(*topic);
    if (!r) return raise_error(std::move(r.error()));
    return none();
}

// The type refers to this table without copying it, so it needs static storage and the closing
// null row. In each doc string the first line up to "--" and the blank line is read by CPython as
// the signature shown by inspect; it should agree with the matching Signature constant in names
// and defaults.
PyMethodDef bus_methods[] = {
    SERIN_METHOD(BusState, BUS_PUBLISH, Exclusive, bus_publish, "publish",
        "publish($self, topic, data)\n--\n\n"
        "Publish bytes to a topic.\n\n"
        "Raises BusFullError when the ring is saturated under the default \"error\"\n"
        "backpressure policy. Releases the GIL."),
    SERIN_METHOD(BusState, BUS_PUBLISH_MANY, Exclusive, bus_publish_many, "publish_many",
        "publish_many($self, topic, payloads)\n--\n\n"
        "Publish a list of bytes in one call, with one wake-up per connected subscriber\n"
        "whatever the batch size; pairs with Subscription.recv_batch for burst throughput.\n\n"
        "Returns the number of records written: under the default \"error\" policy fewer\n"
        "than len(payloads) when the ring filled mid-batch, so the caller can retry the\n"
        "rest; under \"drop_oldest\" always len(payloads). MessageTooLargeError for a\n"
        "payload longer than slot_size and WalError for a log failure mid-batch come after\n"
        "the wake-up for what was already written, so committed records stay visible.\n"
        "Each payload is borrowed from its bytes object with the GIL held, with no\n"
        "allocation per payload."),
    SERIN_METHOD(BusState, BUS_TOPIC, Exclusive, bus_topic, "topic",
        "topic($self, name)\n--\n\n"
        "Return a TopicPublisher bound to the topic: a prepared handle for hot publish\n"
        "loops. Its publish skips the per-call topic lookup, the text conversion and the\n"
        "frame of the pure-Python wrapper's publish.\n\n"
        "The handle takes exclusive ownership of publishing to the topic, adopting the\n"
        "cached publisher or creating one. Afterwards publish and publish_many on this\n"
        "_NativeBus for the same topic would open a second publisher and raise\n"
        "AlreadyPublishingError, so choose one of the two ways per topic."),
    SERIN_METHOD(BusState, BUS_SUBSCRIBE, Shared, bus_subscribe, "subscribe",
        "subscribe($self, topic, timeout_secs=30.0)\n--\n\n"
        "Subscribe to a topic with a connection timeout in seconds.\n\n"
        "Releases the GIL while waiting for the publisher; raises ConnectTimeoutError\n"
        "when the timeout elapses."),
    SERIN_METHOD(BusState, BUS_SUBSCRIBE_HISTORY, Shared, bus_subscribe_with_history, "subscribe_with_history",
        "subscribe_with_history($self, topic, n_messages_back, timeout_secs=30.0)\n--\n\n"
        "Subscribe starting n_messages_back messages behind the current tail, replaying\n"
        "recent history from the ring as far as it reaches (at most the ring's capacity).\n"
        "Releases the GIL while waiting for the publisher."),
    SERIN_METHOD(BusState, BUS_SUBSCRIBE_FROM, Shared, bus_subscribe_from, "subscribe_from",
        "subscribe_from($self, topic, cursor, timeout_secs=30.0)\n--\n\n"
        "Subscribe starting at an explicit cursor. Raises CursorTooOldError when the\n"
        "cursor is older than what can be served at connect time. Releases the GIL."),
    SERIN_METHOD(BusState, BUS_WAIT, Exclusive, bus_wait_for_subscribers, "wait_for_subscribers",
        "wait_for_subscribers($self, topic, n=1, timeout_secs=30.0)\n--\n\n"
        "Block until n subscribers are connected to the topic, releasing the GIL while\n"
        "it polls. Raises ConnectTimeoutError when the timeout elapses first."),
    SERIN_METHOD(BusState, BUS_STATS, Shared, bus_stats, "stats",
        "stats($self, topic)\n--\n\n"
        "Return a TopicStats snapshot, or None when this bus object holds no publisher\n"
        "of the topic."),
    SERIN_METHOD(BusState, BUS_SLOW, Shared, bus_slow_subscribers, "slow_subscribers",
        "slow_subscribers($self, topic, threshold)\n--\n\n"
        "Return (cursor_idx, lag) tuples for the subscribers of the topic whose lag is at\n"
        "least threshold messages; an empty list when no subscriber is behind or this bus\n"
        "object holds no publisher of the topic."),
    SERIN_METHOD(BusState, BUS_CLEAN, Exclusive, bus_clean_topic, "clean_topic",
        "clean_topic($self, topic)\n--\n\n"
        "Remove all on-disk state of the topic. Raises AlreadyPublishingError when a\n"
        "publisher is active anywhere. Meant for setting up and for development tools\n"
        "only."),
    {nullptr, nullptr, 0, nullptr},
};

// Python reads the slots up to the zero entry. The deallocator is instantiated for BusState and
// must match the state that bus_new constructs, since it is what ends that state's lifetime.
PyType_Slot bus_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "_NativeBus(name, *, base_dir=None, capacity=None, slot_size=None, max_subscribers=None, "
                    "backpressure=None, wal_enabled=None)\n--\n\n"
                    "Low-level native Bus.\n"
                    "Prefer the pure-Python wrapper `Bus` in serin/__init__.py, which adds\n"
                    "asynchronous support and the context-manager protocol.\n\n"
                    "After os.fork() the child's copy of the object drops, at its first call or\n"
                    "when it is destroyed, the publishers that it cached in the parent, without\n"
                    "using them: their producer locks, rings and logs stay the parent's. From then\n"
                    "on it is a bus of the child: subscribing works, and publishing creates the\n"
                    "child's own publisher, or raises AlreadyPublishingError while another\n"
                    "publisher (the parent's) holds the topic.")},
    {Py_tp_new, reinterpret_cast<void*>(&bus_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&native_dealloc<BusState>)},
    {Py_tp_methods, bus_methods},
    {0, nullptr},
};

// The basic size covers the whole native object, so the C++ state lives inside the Python object.
// The name is split at its last dot into __module__ and __name__. Without Py_TPFLAGS_BASETYPE
// Python code cannot subclass the type, and the immutable flag stops it from setting attributes on
// the class.
PyType_Spec bus_spec = {
    "serin._serin._NativeBus", static_cast<int>(sizeof(PyBus)), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, bus_slots,
};

// ===========================================================================
// TopicPublisher

constexpr Signature<1> PUBLISHER_PUBLISH{"TopicPublisher.publish", {"data"}, 1, 1};
// The topic was settled when the handle was made, so only the payload is converted. As in
// bus_publish, the GIL is released just for the core call.
PyObject* publisher_publish(PyObject*, PubState& state, Args& a) {
    Publisher& pub = state.pub;
    auto data = a.bytes(0);
    if (!data) return nullptr;
    auto r = without_gil([&] { return pub.publish(*data); });
    if (!r) return raise_error(std::move(r.error()));
    return none();
}

constexpr Signature<1> PUBLISHER_PUBLISH_MANY{"TopicPublisher.publish_many", {"payloads"}, 1, 1};
// Holds the GIL for the same reason as bus_publish_many: the slices borrow from Python's bytes
// objects. The return value may likewise be smaller than the number of payloads.
PyObject* publisher_publish_many(PyObject*, PubState& state, Args& a) {
    Publisher& pub = state.pub;
    PayloadList payloads;
    if (!payloads.convert(a[0], a.name(0))) return nullptr;
    auto r = pub.publish_many(payloads.slices());
    if (!r) return raise_error(std::move(r.error()));
    return u64(*r);
}

constexpr Signature<2> PUBLISHER_WAIT{"TopicPublisher.wait_for_subscribers", {"n", "timeout_secs"}, 0, 2};
PyObject* publisher_wait_for_subscribers(PyObject*, PubState& state, Args& a) {
    Publisher& pub = state.pub;
    // Index 0 with a default of 1. Both arguments are optional, so a plain wait_for_subscribers()
    // waits up to 30 seconds for one subscriber.
    auto n = a.u64(0, 1);
    if (!n) return nullptr;
    auto timeout = a.timeout(1, 30.0);
    if (!timeout) return nullptr;
    auto r = without_gil([&] { return pub.wait_for_subscribers(*n, *timeout); });
    if (!r) return raise_error(std::move(r.error()));
    return none();
}

constexpr Signature<0> PUBLISHER_STATS{"TopicPublisher.stats", {}, 0, 0};
PyObject* publisher_stats(PyObject*, PubState& state, Args&) { return make_topic_stats(state.pub.stats()); }

constexpr Signature<0> PUBLISHER_ENTER{"TopicPublisher.__enter__", {}, 0, 0};
// Returns a new reference, since the interpreter owns what a method returns. It takes no PubState,
// as it has no use for the publisher.
PyObject* publisher_enter(PyObject* self, Args&) { return new_ref(self); }

constexpr Signature<3> PUBLISHER_EXIT{"TopicPublisher.__exit__", {"_exc_type", "_exc_val", "_exc_tb"}, 0, 3};
// False lets an exception from the with block propagate. Nothing is closed here: the topic's
// producer lock stays held after the block until the object itself is destroyed, so a remaining
// reference keeps the topic occupied.
PyObject* publisher_exit(PyObject*, Args&) { return boolean(false); }

PyMethodDef publisher_methods[] = {
    SERIN_METHOD(PubState, PUBLISHER_PUBLISH, Exclusive, publisher_publish, "publish",
        "publish($self, data)\n--\n\n"
        "Publish bytes to the handle's topic.\n\n"
        "Raises BusFullError under the \"error\" backpressure policy when the ring is\n"
        "saturated. Releases the GIL."),
    SERIN_METHOD(PubState, PUBLISHER_PUBLISH_MANY, Exclusive, publisher_publish_many, "publish_many",
        "publish_many($self, payloads)\n--\n\n"
        "Publish a list of bytes in one call, with a single wake-up per subscriber, and\n"
        "return the number of records written. Does what _NativeBus.publish_many does,\n"
        "without the topic argument; each payload is borrowed straight from its bytes\n"
        "object, with no copy per payload."),
    SERIN_METHOD(PubState, PUBLISHER_WAIT, Exclusive, publisher_wait_for_subscribers, "wait_for_subscribers",
        "wait_for_subscribers($self, n=1, timeout_secs=30.0)\n--\n\n"
        "Block until n subscribers are connected. Releases the GIL."),
    SERIN_METHOD(PubState, PUBLISHER_STATS, Shared, publisher_stats, "stats",
        "stats($self)\n--\n\n"
        "Return a TopicStats snapshot for the handle's topic."),
    SERIN_METHOD(PubState, PUBLISHER_ENTER, Shared, publisher_enter, "__enter__", "__enter__($self)\n--\n\n"),
    SERIN_METHOD(PubState, PUBLISHER_EXIT, Exclusive, publisher_exit, "__exit__", "__exit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

// The explicit tp_new matters. Without it the type would inherit object's, and calling
// TopicPublisher() would yield an object whose PubState was never constructed but would still be
// destroyed by the deallocator.
PyType_Slot publisher_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Prepared publish handle for a single topic, made by _NativeBus.topic.\n\n"
                    "It owns a resolved publisher of the bus, so the publish path is a direct call\n"
                    "with no topic lookup and no text conversion. It holds the topic's producer lock\n"
                    "for its lifetime; the lock is released when the handle is destroyed.\n\n"
                    "The handle belongs to the process that created it. In a forked child every call\n"
                    "but __enter__ and __exit__ raises OSError, and destroying the child's copy\n"
                    "closes only the child's descriptors and mapping: the parent keeps publishing.")},
    {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&native_dealloc<PubState>)},
    {Py_tp_methods, publisher_methods},
    {0, nullptr},
};

PyType_Spec publisher_spec = {
    "serin._serin.TopicPublisher", static_cast<int>(sizeof(PyTopicPublisher)), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    publisher_slots,
};

}  // namespace

// The type is built from its spec on first use and kept in the slot, so later calls return the
// same object. Callers must check for null before using it.
PyTypeObject* bus_type() noexcept { return type_once(bus_slot, &bus_spec); }
PyTypeObject* topic_publisher_type() noexcept { return type_once(topic_publisher_slot, &publisher_spec); }

}  // namespace serin::py
