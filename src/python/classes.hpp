// The five classes of the module: their type objects (each created once, on
// first use) and the native constructors of the classes that Python code
// cannot call.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "publisher.hpp"
#include "subscriber.hpp"

namespace serin::py {

// Each returns a borrowed reference kept for the process's lifetime, or null
// with an exception set.
PyTypeObject* bus_type() noexcept;              // _NativeBus (bus.cpp)
PyTypeObject* topic_publisher_type() noexcept;  // TopicPublisher (bus.cpp)
PyTypeObject* subscription_type() noexcept;     // Subscription (subscription.cpp)
PyTypeObject* topic_stats_type() noexcept;      // TopicStats (stats.cpp)
PyTypeObject* wal_stats_type() noexcept;        // WalStats (stats.cpp)

// A new TopicStats object holding `stats`; the internal-failure exception
// when it cannot be created.
PyObject* make_topic_stats(TopicStats&& stats) noexcept;

// Wraps a new subscriber. When the object cannot be created the subscriber
// is released at once and the internal-failure exception is raised.
PyObject* make_subscription(Subscriber&& subscriber) noexcept;

}  // namespace serin::py
