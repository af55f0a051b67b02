/*
 * Exposes two plain C++ records, TopicStats and WalStats, to Python as read-only snapshot objects.
 * A record is moved into a Python object by make_topic_stats, and its attributes are then served
 * by getters that read the stored copy, so the values do not follow the running topic. A topic
 * record may carry a log record, which is wrapped in its own Python object when the wal attribute
 * is read. Python code cannot construct either type, and both type objects come from accessors
 * that share one static slot per type.
 */
#include "classes.hpp"

#include <cstddef>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "binding.hpp"

namespace serin::py {

namespace {

using PyTopicStats = Native<TopicStats>;
using PyWalStats = Native<WalStats>;

// Each slot is handed to type_once together with its spec, so the two accessors must not share
// one. Constant initialisation puts the null in place before any code runs.
constinit PyTypeObject* topic_stats_slot = nullptr;
constinit PyTypeObject* wal_stats_slot = nullptr;

// Passes the length explicitly, so the text need not end at a zero byte. Returns a new reference,
// or null with an exception set.
PyObject* str(const std::string& s) noexcept {
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// A read-only int attribute of a record. The member it reads is a template
// argument, and SERIN_U64_FIELD names the attribute after that member, so an
// attribute's name and the value it shows cannot part.
template <class R, std::uint64_t R::* M>
PyObject* u64_member(PyObject*, R& r, void*) noexcept {
    // M is a pointer to member, so the same function body serves every 64-bit field and each
    // instantiation reads one fixed field.
    return u64(r.*M);
}

// For example, SERIN_U64_FIELD(WalStats, segments) gives an attribute named "segments" that reads
// WalStats::segments. The null setter makes an assignment from Python raise AttributeError.
#define SERIN_U64_FIELD(R, member) \
    PyGetSetDef { #member, &getter<R, u64_member<R, &R::member>>, nullptr, nullptr, nullptr }

// ---- WalStats

PyObject* wal_repr(PyObject* self) noexcept {
    // The guard is taken before value_of reads the record and lives until the text is built.
    AccessGuard guard(self, Access::Shared);
    if (!guard) return nullptr;
    return guarded([&] {
        const WalStats& w = value_of<WalStats>(self);
        // Some labels are shorter than the attributes they show: pending stands for pending_cursor
        // and active_bytes for active_segment_bytes. Formatting can throw, so it runs inside
        // guarded, since this function is noexcept.
        return str(fmt::format("WalStats(pending={}, durable={}, oldest={}, active_bytes={}, total_bytes={}, "
                               "segments={}, appends_total={}, append_bytes_total={}, flushes_total={})",
                               w.pending_cursor, w.durable_cursor, w.oldest_cursor, w.active_segment_bytes,
                               w.total_wal_bytes, w.segments, w.appends_total, w.append_bytes_total,
                               w.flushes_total));
    });
}

// The entry of nulls ends the table, so a new field must go above it.
PyGetSetDef wal_getset[] = {
    SERIN_U64_FIELD(WalStats, pending_cursor),
    SERIN_U64_FIELD(WalStats, durable_cursor),
    SERIN_U64_FIELD(WalStats, oldest_cursor),
    SERIN_U64_FIELD(WalStats, active_segment_bytes),
    SERIN_U64_FIELD(WalStats, total_wal_bytes),
    SERIN_U64_FIELD(WalStats, segments),
    SERIN_U64_FIELD(WalStats, appends_total),
    SERIN_U64_FIELD(WalStats, append_bytes_total),
    SERIN_U64_FIELD(WalStats, flushes_total),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The table ends at the entry with slot 0. The dealloc must be instantiated for the same record
// type as the spec's size.
PyType_Slot wal_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Snapshot of a topic's write-ahead log: cursors, segment count, on-disk byte usage\n"
                    "and monotonic operation counters. Mirrors the log's own WalStats record.")},
    {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&native_dealloc<WalStats>)},
    {Py_tp_repr, reinterpret_cast<void*>(&wal_repr)},
    {Py_tp_getset, wal_getset},
    {0, nullptr},
};

// The basic size is that of the whole native object, not of the record alone. Without the
// base-type flag Python code cannot subclass it, and the immutable flag forbids setting attributes
// on the class.
PyType_Spec wal_spec = {
    "serin._serin.WalStats", static_cast<int>(sizeof(PyWalStats)), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, wal_slots,
};

// ---- TopicStats

PyObject* topic_lags(PyObject*, TopicStats& t, void*) noexcept {
    // The list starts with its full length and null items. If a conversion fails midway, Ref drops
    // the list, and a list can be destroyed with items still null.
    Ref list(PyList_New(static_cast<Py_ssize_t>(t.lags.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < t.lags.size(); ++i) {
        PyObject* n = u64(t.lags[i]);
        if (n == nullptr) return nullptr;
        // The macro takes over the reference to n, so n must not be released here.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), n);
    }
    return list.release();
}

// Each read makes a new WalStats object, so two reads of the attribute are equal in content but
// not the same object.
PyObject* topic_wal(PyObject*, TopicStats& t, void*) noexcept {
    if (!t.wal) return none();
    return new_instance<WalStats>(wal_stats_type, "WalStats", *t.wal);
}

// Lags of 3 and 0 print as lags=[3, 0], and no subscribers as lags=[]. The log record is shown
// only as a placeholder; its own repr gives the numbers.
PyObject* topic_repr(PyObject* self) noexcept {
    AccessGuard guard(self, Access::Shared);
    if (!guard) return nullptr;
    return guarded([&] {
        const TopicStats& t = value_of<TopicStats>(self);
        return str(fmt::format("TopicStats(tail={}, active_subscribers={}, lags=[{}], connected_sockets={}, "
                               "published_total={}, full_rejected_total={}, subscribers_dropped_total={}, "
                               "wakeups_sent_total={}, wal={})",
                               t.tail, t.active_subscribers, fmt::join(t.lags, ", "), t.connected_sockets,
                               t.published_total, t.full_rejected_total, t.subscribers_dropped_total,
                               t.wakeups_sent_total, t.wal ? "<WalStats>" : "None"));
    });
}

// The lags and wal entries are written out because they need a getter that builds an object; the
// macro handles only 64-bit members.
PyGetSetDef topic_getset[] = {
    SERIN_U64_FIELD(TopicStats, tail),
    SERIN_U64_FIELD(TopicStats, active_subscribers),
    {"lags", &getter<TopicStats, topic_lags>, nullptr, nullptr, nullptr},
    SERIN_U64_FIELD(TopicStats, connected_sockets),
    SERIN_U64_FIELD(TopicStats, published_total),
    SERIN_U64_FIELD(TopicStats, full_rejected_total),
    SERIN_U64_FIELD(TopicStats, subscribers_dropped_total),
    SERIN_U64_FIELD(TopicStats, wakeups_sent_total),
    {"wal", &getter<TopicStats, topic_wal>, nullptr,
     "WAL snapshot when the publisher's WAL is enabled; `None`\notherwise.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// As with WalStats, no_constructor fills the new slot, so instances come from make_topic_stats.
PyType_Slot topic_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Snapshot of ring buffer, socket and counters for a topic.\n\n"
                    "The fields ending in `_total` are monotonic counters since the publisher was\n"
                    "created. They serve as rate sources for a Prometheus-style monitoring system:\n"
                    "the change of `published_total` over one minute divided by 60 gives publishes\n"
                    "per second.")},
    {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&native_dealloc<TopicStats>)},
    {Py_tp_repr, reinterpret_cast<void*>(&topic_repr)},
    {Py_tp_getset, topic_getset},
    {0, nullptr},
};

// The size must stay that of PyTopicStats, the object that native_dealloc<TopicStats> takes apart.
PyType_Spec topic_spec = {
    "serin._serin.TopicStats", static_cast<int>(sizeof(PyTopicStats)), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, topic_slots,
};

}  // namespace

// Module initialisation calls both accessors, so a type that cannot be created makes the import
// fail.
PyTypeObject* topic_stats_type() noexcept { return type_once(topic_stats_slot, &topic_spec); }
PyTypeObject* wal_stats_type() noexcept { return type_once(wal_stats_slot, &wal_spec); }

// Takes the record over; the caller should not use stats afterwards. The result is a new
// reference, or null on failure.
PyObject* make_topic_stats(TopicStats&& stats) noexcept {
    return new_instance<TopicStats>(topic_stats_type, "TopicStats", std::move(stats));
}

}  // namespace serin::py
