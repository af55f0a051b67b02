// The module's seven exception classes and the mapping of every core Error
// to one of them (or to OSError).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "error.hpp"

namespace serin::py {

enum class Exc : int {
    BusFull,
    MessageTooLarge,
    ConnectTimeout,
    TooManySubscribers,
    AlreadyPublishing,
    CursorTooOld,
    Wal,
};
inline constexpr int EXCEPTION_COUNT = 7;

// The class, created on first use and kept for the process's lifetime
// (borrowed); null with an exception set when it cannot be created.
PyObject* exception_class(Exc which) noexcept;

// Adds the seven classes to the module, in order, each under its bare name.
bool register_exceptions(PyObject* module) noexcept;

// The exception to raise for one core Error. It keeps the Error and builds
// the class and the message only when it is raised.
class PendingError {
public:
    explicit PendingError(Error e) noexcept : error_(std::move(e)) {}
    // Sets the exception; returns null for the caller to return.
    PyObject* raise() const noexcept;

private:
    Error error_;
};

inline PendingError serin_err(Error e) noexcept { return PendingError(std::move(e)); }

// The common use: raise the mapped exception for `e` and return null.
inline PyObject* raise_error(Error&& e) noexcept { return serin_err(std::move(e)).raise(); }

}  // namespace serin::py
