/*
 * Creates the module's exception classes and turns core errors into pending Python exceptions.
 * PendingError::raise passes its error to raise_any, which picks a class and a message by the kind
 * of error; errors from the log go on to raise_wal. The classes live in one table of pointers,
 * filled on demand by exception_class, so raising an error and registering the module use the same
 * objects in whichever order they happen. Functions that raise return null, which lets callers
 * return their result directly.
 */
#include "exceptions.hpp"

#include <cstdio>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "binding.hpp"

namespace serin::py {

namespace {

struct ExcDef {
    // The dotted form, which PyErr_NewException requires in order to set the class's __module__.
    // The bare name is the attribute under which the class is added to the module.
    const char* full_name;
    const char* bare_name;
    bool os_error_base;
};

// Indexed by the integer value of Exc, so the rows must keep the order of that enumeration; a
// swapped pair would raise the wrong class without any compile error.
constexpr ExcDef EXCEPTIONS[EXCEPTION_COUNT] = {
    {"serin.BusFullError", "BusFullError", false},
    {"serin.MessageTooLargeError", "MessageTooLargeError", false},
    {"serin.ConnectTimeoutError", "ConnectTimeoutError", false},
    {"serin.TooManySubscribersError", "TooManySubscribersError", false},
    {"serin.AlreadyPublishingError", "AlreadyPublishingError", false},
    {"serin.CursorTooOldError", "CursorTooOldError", false},
    {"serin.WalError", "WalError", true},
};

// Holds one owned reference for each class created so far, and null for the others.
constinit PyObject* classes[EXCEPTION_COUNT] = {};

// The length is passed explicitly, so a zero byte in a message does not cut it short. If the text
// cannot be made, the exception from that failure stays pending in place of cls.
PyObject* set(PyObject* cls, const std::string& message) noexcept {
    Ref text(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    if (!text) return nullptr;
    PyErr_SetObject(cls, text.get());
    return nullptr;
}

PyObject* set(Exc which, const std::string& message) noexcept {
    PyObject* cls = exception_class(which);
    if (cls == nullptr) return nullptr;
    return set(cls, message);
}

// A cursor too old for the log raises the same class as one too old for the ring, so Python code
// needs a single handler; only the wording differs. Internal log failures go to internal_failure,
// and the remaining kinds become WalError, which is also an OSError.
PyObject* raise_wal(const WalError& e) {
    if (const auto* old = std::get_if<WalError::CursorTooOld>(&e.value)) {
        return set(Exc::CursorTooOld,
                   fmt::format("cursor {} is older than the oldest WAL slot ({})", old->cursor, old->oldest));
    }
    if (const auto* internal = std::get_if<WalError::Internal>(&e.value)) {
        return internal_failure(internal->message);
    }
    return set(Exc::Wal, e.to_string());
}

PyObject* raise_any(const Error& error) {
    return std::visit(
        [](const auto& v) -> PyObject* {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Error::Io>) {
                // OSError itself with one argument: no subclass by errno.
                return set(PyExc_OSError, v.error.to_string());
            } else if constexpr (std::is_same_v<V, Error::BusFull>) {
                return set(Exc::BusFull, "ring buffer full");
            } else if constexpr (std::is_same_v<V, Error::MessageTooLarge>) {
                return set(Exc::MessageTooLarge,
                           fmt::format("message is {} bytes; slot_size is {} bytes", v.len, v.slot_size));
            } else if constexpr (std::is_same_v<V, Error::ConnectTimeout>) {
                return set(Exc::ConnectTimeout, fmt::format("timed out waiting for '{}'", v.what));
            } else if constexpr (std::is_same_v<V, Error::TooManySubscribers>) {
                return set(Exc::TooManySubscribers, fmt::format("subscriber limit for this topic is {}", v.limit));
            } else if constexpr (std::is_same_v<V, Error::AlreadyPublishing>) {
                return set(Exc::AlreadyPublishing,
                           fmt::format("a publisher is already active for topic '{}'", v.topic));
            } else if constexpr (std::is_same_v<V, Error::CursorTooOld>) {
                return set(Exc::CursorTooOld, fmt::format("cursor {} is older than the oldest in-ring slot ({})",
                                                          v.cursor, v.oldest));
            } else {
                // Reached only by the last alternative. If a new kind of error is added to the
                // variant without a branch of its own, this stops the build instead of treating it
                // as a log error.
                static_assert(std::is_same_v<V, Error::Wal>);
                return raise_wal(v.error);
            }
        },
        error.value);
}

}  // namespace

PyObject* exception_class(Exc which) noexcept {
    const int i = static_cast<int>(which);
    if (classes[i] == nullptr) {
        const ExcDef& d = EXCEPTIONS[i];
        PyObject* made =
            PyErr_NewException(d.full_name, d.os_error_base ? PyExc_OSError : PyExc_Exception, nullptr);
        if (made == nullptr) return nullptr;
        // Creating a class can run other Python code, which may have filled the entry meanwhile.
        // The first class stored wins and the new one is dropped, because two classes of one name
        // would defeat except clauses.
        if (classes[i] != nullptr) Py_DECREF(made);
        else classes[i] = made;
    }
    return classes[i];
}

bool register_exceptions(PyObject* module) noexcept {
    for (int i = 0; i < EXCEPTION_COUNT; ++i) {
        PyObject* cls = exception_class(static_cast<Exc>(i));
        if (cls == nullptr) {
            // The interpreter is out of memory: a message that needs none.
            char message[96];
            // The longest full name has 29 characters, which gives a message of 63, well within
            // the buffer.
            std::snprintf(message, sizeof message, "cannot create the exception class %s", EXCEPTIONS[i].full_name);
            internal_failure_from_pending(message);
            return false;
        }
        if (!add_attribute(module, EXCEPTIONS[i].bare_name, cls)) return false;
    }
    return true;
}

PyObject* PendingError::raise() const noexcept {
    // Formatting the message can throw while raise() is noexcept, so guarded() has to stand
    // between them. The stored error is only read, not moved from.
    return guarded([&] { return raise_any(error_); });
}

}  // namespace serin::py
