// The binding layer between the core and the CPython API: owned references,
// the per-object access rule, the argument binder, the argument converters,
// the release of the interpreter lock, and the frame of every native method.
//
// Every method of the module's classes is a short function
//
//     PyObject* impl(PyObject* self, T& value, Args& args)
//
// (or one without `value`, for a method that uses no state of the object)
// registered through `method<T, Sig, Access, impl>`, which binds the
// arguments against `Sig`, takes the object's access, checks that the object
// belongs to this process, runs `impl` (which converts its arguments in
// parameter order through `args` and calls the core), and gives the access
// back on every path. No C++ exception leaves the frame, except the forced
// unwind with which the interpreter ends a daemon thread at exit (see
// `thread_ended`), which is not an error and must pass.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <sys/types.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/duration.hpp"

namespace serin::py {

// ---------------------------------------------------------------------------
// A thread that the interpreter ends
//
// At interpreter exit a daemon thread that takes the interpreter lock back
// does not get it: the interpreter ends the thread there with pthread_exit,
// whose forced unwind runs the destructors of every frame up to the thread's
// start. That happens wherever the thread waits for the lock: after a native
// call released it, and also inside Python code that a conversion runs (an
// __index__, an __iter__, a __buffer__, the function that words a bad call's
// TypeError). So no frame on a path that can run Python code is noexcept.
// The thread then holds no lock and its thread state may already be freed,
// so nothing on the way may touch the interpreter: every owner of a Python
// object (Ref, the access guard, a buffer view) asks `thread_ended()` before
// it lets go, and lets go of nothing on such a thread.
//
// Such a thread has no current thread state: it gave it up when it let the
// lock go. Every owner lets go with the lock held, that is with a current
// thread state, on every other path.
inline bool thread_ended() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() == nullptr;
#else
    return _PyThreadState_UncheckedGet() == nullptr;
#endif
}

// ---------------------------------------------------------------------------
// Owned references

class Ref {
public:
    Ref() noexcept = default;
    // Takes over a new reference (may be null).
    explicit Ref(PyObject* o) noexcept : o_(o) {}
    static Ref borrow(PyObject* o) noexcept {
        Py_XINCREF(o);
        return Ref(o);
    }
    Ref(Ref&& other) noexcept : o_(std::exchange(other.o_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            drop();
            o_ = std::exchange(other.o_, nullptr);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { drop(); }

    PyObject* get() const noexcept { return o_; }
    PyObject* release() noexcept { return std::exchange(o_, nullptr); }
    explicit operator bool() const noexcept { return o_ != nullptr; }

private:
    void drop() noexcept {
        if (o_ != nullptr && !thread_ended()) Py_DECREF(o_);
    }

    PyObject* o_ = nullptr;
};

// ---------------------------------------------------------------------------
// Native objects
//
// Every instance of the module's classes is a `Native<T>`: the object head,
// the access state and one core value. The value lives in a union so that
// it is constructed in place after the interpreter allocated the object and
// destroyed before it is freed.

// Free (0), shared by a count of calls (> 0), or held exclusively (-1). Read
// and changed only with the interpreter lock held.
struct AccessState {
    Py_ssize_t state = 0;
};

template <class T>
struct Native {
    PyObject ob_base;
    AccessState access;
    union {
        T value;
    };
    // Never constructed or destroyed as a whole: see `make_native` and
    // `native_dealloc`.
    Native() = delete;
    ~Native() = delete;
};

template <class T>
T& value_of(PyObject* self) noexcept {
    return reinterpret_cast<Native<T>*>(self)->value;
}

// A new instance of `type` holding a T built from `args`; null with an
// exception set when the interpreter cannot allocate it (the arguments are
// then left as they were).
template <class T, class... A>
PyObject* make_native(PyTypeObject* type, A&&... args) noexcept {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    auto* n = reinterpret_cast<Native<T>*>(self);
    n->access = AccessState{};
    new (&n->value) T(std::forward<A>(args)...);
    return self;
}

template <class T>
void native_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<Native<T>*>(self)->value.~T();
    type->tp_free(self);
    Py_DECREF(type);  // instances of heap types hold their type
}

// The tp_new of every class without a constructor.
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept;

// ---------------------------------------------------------------------------
// The process that made an object
//
// A Subscription, a TopicPublisher and the publishers that a _NativeBus
// caches hold state of the process that made them: a cursor entry, the
// producer lock, a log whose flusher thread runs in that process. A forked
// child inherits copies, which it may neither use nor let go of as its own.
// Such state records its process in an `Owner`; its class's state type
// offers `claim_for_this_process()`, which every method runs after taking
// the access (a method whose implementation takes no native value uses no
// state, and runs in any process).

// The current process's id, kept current in a forked child (start at
// import with `track_process`), so that reading it makes no system call.
pid_t this_process() noexcept;
bool track_process() noexcept;

struct Owner {
    pid_t pid = this_process();
    bool here() const noexcept { return pid == this_process(); }
    // Raises OSError: `what` belongs to the process that made it.
    bool refuse(const char* what) const noexcept;
};

template <class T>
concept ProcessBound = requires(T& state) {
    { state.claim_for_this_process() } noexcept -> std::same_as<bool>;
};

// ---------------------------------------------------------------------------
// The access rule

enum class Access : std::uint8_t { Shared, Exclusive };

class AccessGuard {
public:
    // Takes the access or raises RuntimeError; test with operator bool.
    AccessGuard(PyObject* self, Access kind) noexcept
        : state_(&reinterpret_cast<Native<char>*>(self)->access) {
        static_assert(offsetof(Native<char>, access) == sizeof(PyObject));
        if (kind == Access::Exclusive) {
            if (state_->state != 0) {
                fail("Already borrowed");
                return;
            }
            state_->state = -1;
        } else {
            if (state_->state < 0) {
                fail("Already mutably borrowed");
                return;
            }
            ++state_->state;
        }
        held_ = kind == Access::Exclusive ? -1 : 1;
    }
    AccessGuard(const AccessGuard&) = delete;
    AccessGuard& operator=(const AccessGuard&) = delete;
    // The access lives in the object's memory: a thread that the
    // interpreter ends leaves it alone.
    ~AccessGuard() {
        if (thread_ended()) return;
        if (held_ < 0) state_->state = 0;
        else if (held_ > 0) --state_->state;
    }
    explicit operator bool() const noexcept { return held_ != 0; }

private:
    void fail(const char* message) noexcept {
        PyErr_SetString(PyExc_RuntimeError, message);
        state_ = nullptr;
    }

    AccessState* state_;
    int held_ = 0;
};

// ---------------------------------------------------------------------------
// Argument binding

// The parameters of one callable. Parameters are bound into an array of
// borrowed references in declaration order; an omitted one is null. The
// first `required` are required; the first `positional` may be given by
// position, the others by keyword only; all may be given by keyword. A
// method's `self` comes before them and is not listed.
template <std::size_t N>
struct Signature {
    const char* fname;  // "TopicPublisher.publish"
    std::array<const char*, N> names;
    int required;
    int positional;
    static constexpr std::size_t size = N;
};

struct SignatureView {
    const char* fname;
    const char* const* names;
    int nparams;
    int required;
    int positional;

    template <std::size_t N>
    constexpr SignatureView(const Signature<N>& s) noexcept
        : fname(s.fname),
          names(s.names.data()),
          nparams(static_cast<int>(N)),
          required(s.required),
          positional(s.positional) {}
};

// The general case of `bind`.
bool bind_slow(const SignatureView& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, PyObject** out);

// Binds a vectorcall argument list (METH_FASTCALL | METH_KEYWORDS) of the
// method `sig` of `self`, or of a function when `self` is null. Returns false
// with the interpreter's TypeError for the same call to a Python function of
// this signature (see `refuse_call`).
inline bool bind(const SignatureView& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames, PyObject** out) {
    if (kwnames == nullptr && nargs >= sig.required && nargs <= sig.positional) {
        for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
        for (int i = static_cast<int>(nargs); i < sig.nparams; ++i) out[i] = nullptr;
        return true;
    }
    return bind_slow(sig, self, args, nargs, kwnames, out);
}

// Binds a tuple and a dict of keywords (a tp_new call, which has no self).
bool bind_tuple(const SignatureView& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// ---------------------------------------------------------------------------
// Conversions. Each returns nothing with an exception set when it refuses.

// Prefixes the pending TypeError's message with "argument '<name>': ".
void name_type_error(const char* param);

// A str (or subclass) as UTF-8, in place; valid while the object lives.
std::optional<std::string_view> to_text(PyObject* o, const char* param) noexcept;
// A bytes object (or subclass), in place.
std::optional<ByteSpan> to_bytes(PyObject* o, const char* param) noexcept;
std::optional<std::uint64_t> to_u64(PyObject* o, const char* param);
std::optional<std::uint32_t> to_u32(PyObject* o, const char* param);
// The first half of the timeout rule: a float, or the interpreter's
// conversion of the object to a float.
std::optional<double> to_seconds(PyObject* o, const char* param);
// The second half: float seconds to a Duration (the two ValueErrors).
std::optional<Duration> to_duration(double secs) noexcept;

// The payload list of a batch publish: one slice per bytes item, in
// iteration order, each pointing into its object, which the list keeps alive
// until it is destroyed.
class PayloadList {
public:
    PayloadList() = default;
    PayloadList(const PayloadList&) = delete;
    PayloadList& operator=(const PayloadList&) = delete;

    // Fills the list from `o`. May throw std::bad_alloc.
    bool convert(PyObject* o, const char* param);

    std::span<const ByteSpan> slices() const noexcept { return slices_; }
    std::vector<ByteSpan> take_slices() noexcept { return std::move(slices_); }

private:
    Ref container_;          // an exact list or tuple, borrowed item by item
    std::vector<Ref> items_;  // otherwise one reference per item
    std::vector<ByteSpan> slices_;
};

// ---------------------------------------------------------------------------
// Results and errors

inline PyObject* new_ref(PyObject* o) noexcept {
    Py_INCREF(o);
    return o;
}
inline PyObject* none() noexcept { return new_ref(Py_None); }
inline PyObject* boolean(bool b) noexcept { return new_ref(b ? Py_True : Py_False); }
inline PyObject* u64(std::uint64_t v) noexcept { return PyLong_FromUnsignedLongLong(v); }

// Raises the internal-failure exception (derived from BaseException) with
// `message`; returns null.
PyObject* internal_failure(std::string_view message) noexcept;
// Replaces the pending exception (an allocation failure of the interpreter)
// with the internal-failure exception.
PyObject* internal_failure_from_pending(std::string_view message) noexcept;

// A new bytes object holding `data`; the internal-failure exception when
// the interpreter cannot allocate it.
PyObject* payload_bytes(ByteSpan data) noexcept;

// The internal-failure exception for an instance of class `name` that could
// not be made: its type object (`type_failed`) or the object itself.
PyObject* no_instance(const char* name, bool type_failed) noexcept;

// A new instance of the class whose type object `type` gets (made on first
// use), holding a T built from `args`; the internal-failure exception when
// the interpreter cannot make either, the arguments then left as they were.
template <class T, class... A>
PyObject* new_instance(PyTypeObject* (*type)() noexcept, const char* name, A&&... args) noexcept {
    PyTypeObject* t = type();
    if (t == nullptr) return no_instance(name, true);
    PyObject* o = make_native<T>(t, std::forward<A>(args)...);
    if (o == nullptr) return no_instance(name, false);
    return o;
}

// ---------------------------------------------------------------------------
// The interpreter lock

// Takes the interpreter lock back after a release. At interpreter exit the
// interpreter may end the thread in here instead of returning (see
// `thread_ended`).
void take_back(PyThreadState* ts);

// Runs `f` with the interpreter lock released and takes the lock back,
// whether `f` returns or throws. `f` must touch no Python object.
template <class F>
auto without_gil(F&& f) -> std::invoke_result_t<F&&> {
    using R = std::invoke_result_t<F&&>;
    static_assert(!std::is_void_v<R> && !std::is_reference_v<R>);
    PyThreadState* ts = PyEval_SaveThread();
    std::optional<R> result;
    try {
        result.emplace(std::forward<F>(f)());
    } catch (...) {
        take_back(ts);  // `f` throws only std::bad_alloc
        throw;
    }
    // Not from a destructor: the forced unwind that may start here has to
    // leave this frame, and a destructor would end the process instead.
    take_back(ts);
    return std::move(*result);
}

// ---------------------------------------------------------------------------
// The frame of a method

// What an implementation sees: the bound arguments and their names, for
// the converters' messages.
class Args {
public:
    Args(const SignatureView& sig, PyObject* const* bound) noexcept : sig_(sig), bound_(bound) {}

    PyObject* operator[](int i) const noexcept { return bound_[i]; }
    const char* name(int i) const noexcept { return sig_.names[i]; }
    bool given(int i) const noexcept { return bound_[i] != nullptr; }

    std::optional<std::string_view> text(int i) const noexcept { return to_text(bound_[i], name(i)); }
    std::optional<ByteSpan> bytes(int i) const noexcept { return to_bytes(bound_[i], name(i)); }
    std::optional<std::uint64_t> u64(int i, std::uint64_t dflt = 0) const {
        return given(i) ? to_u64(bound_[i], name(i)) : std::optional<std::uint64_t>(dflt);
    }
    std::optional<double> seconds(int i, double dflt) const {
        return given(i) ? to_seconds(bound_[i], name(i)) : std::optional<double>(dflt);
    }
    std::optional<Duration> timeout(int i, double dflt) const {
        auto s = seconds(i, dflt);
        if (!s) return std::nullopt;
        return to_duration(*s);
    }

private:
    const SignatureView& sig_;
    PyObject* const* bound_;
};

// Runs an implementation with C++ exceptions kept from the interpreter. Not
// noexcept, like every frame between the interpreter and a place where the
// thread may wait for the lock: the forced unwind that ends a thread at exit
// must pass.
template <class F>
PyObject* guarded(F&& f) {
    try {
        return std::forward<F>(f)();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (...) {
        if (thread_ended()) throw;  // the forced unwind (see thread_ended)
        return internal_failure("unexpected C++ exception in a native call");
    }
}

template <class T>
using Impl = PyObject* (*)(PyObject* self, T& value, Args& args);
// A method that uses no state of the object.
using StatelessImpl = PyObject* (*)(PyObject* self, Args& args);

// The process check of a call on a Native<T> (see Owner).
template <class T>
bool claimed(PyObject* self) noexcept {
    if constexpr (ProcessBound<T>) {
        return value_of<T>(self).claim_for_this_process();
    } else {
        return true;
    }
}

// A METH_FASTCALL | METH_KEYWORDS method over a Native<T>; `F` is an Impl<T>
// or, for a method that uses no state of the object, a StatelessImpl.
template <class T, const auto& Sig, Access A, auto F>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    constexpr bool stateless = std::is_convertible_v<decltype(F), StatelessImpl>;
    static_assert(stateless || std::is_convertible_v<decltype(F), Impl<T>>);
    PyObject* bound[Sig.size > 0 ? Sig.size : 1];
    static constexpr SignatureView view(Sig);
    if (!bind(view, self, args, nargs, kwnames, bound)) return nullptr;
    AccessGuard guard(self, A);
    if (!guard || (!stateless && !claimed<T>(self))) return nullptr;
    Args a(view, bound);
    return guarded([&] {
        if constexpr (stateless) {
            return F(self, a);
        } else {
            return F(self, value_of<T>(self), a);
        }
    });
}

// The method-table entry of `method<T, Sig, A, F>`. A macro, not a function,
// so that the table stays constant-initialised data (the cast of the
// function pointer is not a constant expression).
#define SERIN_METHOD(T, SIG, ACCESS, FN, NAME, DOC)                                                   \
    PyMethodDef {                                                                                      \
        NAME,                                                                                          \
            reinterpret_cast<PyCFunction>(                                                             \
                reinterpret_cast<void (*)()>(&::serin::py::method<T, SIG, ::serin::py::Access::ACCESS, FN>)), \
            METH_FASTCALL | METH_KEYWORDS, DOC                                                         \
    }

// A getter (also shared access) over a Native<T>.
template <class T>
using GetImpl = PyObject* (*)(PyObject* self, T& value, void* closure);

template <class T, GetImpl<T> F>
PyObject* getter(PyObject* self, void* closure) {
    AccessGuard guard(self, Access::Shared);
    if (!guard || !claimed<T>(self)) return nullptr;
    return guarded([&] { return F(self, value_of<T>(self), closure); });
}

// Appends `name` to the module's __all__ (creating the list) and sets the
// attribute to `value` (a new reference is taken).
bool add_attribute(PyObject* module, const char* name, PyObject* value) noexcept;

// Creates a heap type from `spec` once; later calls return the same object
// (a borrowed reference kept for the process's lifetime).
PyTypeObject* type_once(PyTypeObject*& slot, PyType_Spec* spec) noexcept;

}  // namespace serin::py
