#include "binding.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace serin::py {

// ---------------------------------------------------------------------------
// The interpreter lock

void take_back(PyThreadState* ts) { PyEval_RestoreThread(ts); }

// ---------------------------------------------------------------------------
// The process that made an object

namespace {

constinit std::atomic<pid_t> current_process{0};

void after_fork_in_child() noexcept { current_process.store(::getpid(), std::memory_order_relaxed); }

}  // namespace

pid_t this_process() noexcept { return current_process.load(std::memory_order_relaxed); }

bool track_process() noexcept {
    static constinit bool tracking = false;
    if (tracking) return true;
    current_process.store(::getpid(), std::memory_order_relaxed);
    if (const int e = ::pthread_atfork(nullptr, nullptr, &after_fork_in_child); e != 0) {
        errno = e;
        PyErr_SetFromErrno(PyExc_OSError);
        return false;
    }
    tracking = true;
    return true;
}

bool Owner::refuse(const char* what) const noexcept {
    PyErr_Format(PyExc_OSError,
                 "this %s belongs to the process that created it (pid %ld), not to this process (pid %ld)",
                 what, static_cast<long>(pid), static_cast<long>(this_process()));
    return false;
}

// ---------------------------------------------------------------------------
// Types

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    const char* name = type->tp_name;
    if (const char* dot = std::strrchr(name, '.')) name = dot + 1;
    PyErr_Format(PyExc_TypeError, "No constructor defined for %s", name);
    return nullptr;
}

PyTypeObject* type_once(PyTypeObject*& slot, PyType_Spec* spec) noexcept {
    if (slot != nullptr) return slot;
    PyObject* made = PyType_FromSpec(spec);
    if (made == nullptr) return nullptr;
    // Creating a type can run Python code (and so let another thread in);
    // the first one stored wins.
    if (slot != nullptr) {
        Py_DECREF(made);
        return slot;
    }
    slot = reinterpret_cast<PyTypeObject*>(made);
    return slot;
}

bool add_attribute(PyObject* module, const char* name, PyObject* value) noexcept {
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    PyObject* all = PyDict_GetItemString(dict, "__all__");
    if (all == nullptr) {
        Ref list(PyList_New(0));
        if (!list || PyDict_SetItemString(dict, "__all__", list.get()) < 0) return false;
        all = list.get();  // the dict holds it now
    }
    Ref key(PyUnicode_FromString(name));
    if (!key || PyList_Append(all, key.get()) < 0) return false;
    return PyModule_AddObjectRef(module, name, value) == 0;
}

// ---------------------------------------------------------------------------
// Binding
//
// The binder only decides whether a call binds. The message of a call that
// does not is the interpreter's own: the call is made again, with the same
// arguments, to a Python function of the same signature whose qualified name
// is the method's, and what that raises is raised. So every kind of bad
// call, and every combination of them, reads as the interpreter words it for
// a function of that signature, in whichever version runs.

namespace {

// The index of the parameter named `key`, or -1.
int parameter_index(const SignatureView& sig, PyObject* key) noexcept {
    if (!PyUnicode_Check(key)) return -1;
    for (int i = 0; i < sig.nparams; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, sig.names[i]) == 0) return i;
    }
    return -1;
}

// Binds the positional arguments and leaves the other parameters unbound;
// false when there are too many.
bool bind_positional(const SignatureView& sig, PyObject* const* args, Py_ssize_t nargs,
                     PyObject** out) noexcept {
    if (nargs > sig.positional) return false;
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    for (int i = static_cast<int>(nargs); i < sig.nparams; ++i) out[i] = nullptr;
    return true;
}

// Binds one keyword argument; false when the signature has no parameter of
// that name or the parameter is bound already.
bool bind_keyword(const SignatureView& sig, Py_ssize_t nargs, PyObject* key, PyObject* value,
                  PyObject** out) noexcept {
    const int i = parameter_index(sig, key);
    if (i < nargs || out[i] != nullptr) return false;  // -1 is below every count
    out[i] = value;
    return true;
}

bool all_required_bound(const SignatureView& sig, PyObject* const* out) noexcept {
    for (int i = 0; i < sig.required; ++i) {
        if (out[i] == nullptr) return false;
    }
    return true;
}

// `def <name>([self, ]<params>): pass`, the parameters after the positional
// ones keyword-only and the optional ones defaulting to None.
std::string shadow_source(const SignatureView& sig, std::string_view name, bool method) {
    std::string src = fmt::format("def {}(", name);
    if (method) src += "self, ";
    for (int i = 0; i < sig.nparams; ++i) {
        if (i == sig.positional) src += "*, ";
        src += sig.names[i];
        if (i >= sig.required) src += "=None";
        src += ", ";
    }
    src += "):\n    pass\n";
    return src;
}

PyObject* make_shadow(const SignatureView& sig, bool method) {
    std::string_view name = sig.fname;
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
    const std::string src = shadow_source(sig, name, method);
    const std::string key(name);
    Ref globals(PyDict_New());
    if (!globals) return nullptr;
    Ref ran(PyRun_String(src.c_str(), Py_file_input, globals.get(), globals.get()));
    if (!ran) return nullptr;
    PyObject* fn = PyDict_GetItemString(globals.get(), key.c_str());  // borrowed
    if (fn == nullptr) return internal_failure(fmt::format("no function in {:?}", src));
    Ref qualname(PyUnicode_FromString(sig.fname));
    if (!qualname || PyObject_SetAttrString(fn, "__qualname__", qualname.get()) < 0) return nullptr;
    return new_ref(fn);
}

// The Python function of a signature (a new reference), made on its first
// refused call and kept for the process's lifetime; null with an exception
// set when it cannot be made.
Ref shadow_function(const SignatureView& sig, bool method) {
    struct Shadow {
        const char* fname;
        PyObject* function;
    };
    // Guarded by the interpreter lock. Signatures beyond these (the module
    // has fewer) get their function made afresh on every refused call.
    static constinit std::array<Shadow, 64> shadows{};
    static constinit std::size_t count = 0;
    const auto find = [&]() -> Ref {
        for (std::size_t i = 0; i < count; ++i) {
            if (shadows[i].fname == sig.fname) return Ref::borrow(shadows[i].function);
        }
        return Ref();
    };
    if (Ref fn = find()) return fn;
    Ref made(make_shadow(sig, method));
    if (!made) return made;
    // Compiling can run Python code (an audit hook) and so let another thread
    // in: the first one stored wins.
    if (Ref fn = find()) return fn;
    if (count < shadows.size()) shadows[count++] = Shadow{sig.fname, new_ref(made.get())};
    return made;
}

// Raises the interpreter's TypeError for a call that `bind` refused, given
// the result of the same call to the signature's Python function.
void refused(const SignatureView& sig, Ref result) {
    if (!result) return;  // the interpreter's error is set
    internal_failure(fmt::format("{}() refused a call that binds in Python", sig.fname));
}

void refuse_call(const SignatureView& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames) {
    try {
        Ref fn = shadow_function(sig, self != nullptr);
        if (!fn) return;
        const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
        std::vector<PyObject*> stack;
        stack.reserve(static_cast<std::size_t>(nargs + nkw + 1));
        if (self != nullptr) stack.push_back(self);
        stack.insert(stack.end(), args, args + nargs + nkw);
        const auto npos = static_cast<std::size_t>(nargs) + (self != nullptr ? 1 : 0);
        refused(sig, Ref(PyObject_Vectorcall(fn.get(), stack.data(), npos, kwnames)));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
}

}  // namespace

bool bind_slow(const SignatureView& sig, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, PyObject** out) {
    if (bind_positional(sig, args, nargs, out)) {
        const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
        bool ok = true;
        for (Py_ssize_t k = 0; ok && k < nkw; ++k) {
            ok = bind_keyword(sig, nargs, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out);
        }
        if (ok && all_required_bound(sig, out)) return true;
    }
    refuse_call(sig, self, args, nargs, kwnames);
    return false;
}

bool bind_tuple(const SignatureView& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (bind_positional(sig, &PyTuple_GET_ITEM(args, 0), nargs, out)) {
        bool ok = true;
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (ok && kwargs != nullptr && PyDict_Next(kwargs, &pos, &key, &value)) {
            ok = bind_keyword(sig, nargs, key, value, out);
        }
        if (ok && all_required_bound(sig, out)) return true;
    }
    try {
        if (Ref fn = shadow_function(sig, false)) refused(sig, Ref(PyObject_Call(fn.get(), args, kwargs)));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    return false;
}

// ---------------------------------------------------------------------------
// Conversions

void name_type_error(const char* param) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyObject* exc = PyErr_GetRaisedException();
    Ref text(PyObject_Str(exc));
    if (!text) {
        PyErr_Clear();
        PyErr_SetRaisedException(exc);
        return;
    }
    PyErr_Format(PyExc_TypeError, "argument '%s': %U", param, text.get());
    // Keep the interpreter's exception as the context of the named one.
    PyObject* named = PyErr_GetRaisedException();
    PyException_SetContext(named, exc);  // steals exc
    PyErr_SetRaisedException(named);
}

namespace {

void wrong_type(const char* param, const char* wanted, PyObject* got) noexcept {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected %s, got %s", param, wanted,
                 Py_TYPE(got)->tp_name);
}

}  // namespace

std::optional<std::string_view> to_text(PyObject* o, const char* param) noexcept {
    if (!PyUnicode_Check(o)) {
        wrong_type(param, "str", o);
        return std::nullopt;
    }
    Py_ssize_t len = 0;
    const char* data = PyUnicode_AsUTF8AndSize(o, &len);
    if (data == nullptr) return std::nullopt;  // UnicodeEncodeError passes unchanged
    return std::string_view(data, static_cast<std::size_t>(len));
}

std::optional<ByteSpan> to_bytes(PyObject* o, const char* param) noexcept {
    if (!PyBytes_Check(o)) {
        wrong_type(param, "bytes", o);
        return std::nullopt;
    }
    return ByteSpan(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o)),
                    static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
}

namespace {

// The object's __index__ as an int, with the TypeError named.
Ref index_of(PyObject* o, const char* param) {
    Ref n(PyNumber_Index(o));
    if (!n) name_type_error(param);
    return n;
}

}  // namespace

std::optional<std::uint64_t> to_u64(PyObject* o, const char* param) {
    if (PyLong_CheckExact(o)) {
        const unsigned long long v = PyLong_AsUnsignedLongLong(o);
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
        return v;
    }
    Ref n = index_of(o, param);
    if (!n) return std::nullopt;
    const unsigned long long v = PyLong_AsUnsignedLongLong(n.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
    return v;
}

std::optional<std::uint32_t> to_u32(PyObject* o, const char* param) {
    Ref n = index_of(o, param);
    if (!n) return std::nullopt;
    const long long v = PyLong_AsLongLong(n.get());
    if (v == -1 && PyErr_Occurred()) return std::nullopt;
    if (v < 0 || v > static_cast<long long>(std::numeric_limits<std::uint32_t>::max())) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

std::optional<double> to_seconds(PyObject* o, const char* param) {
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    const double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) {
        name_type_error(param);
        return std::nullopt;
    }
    return v;
}

std::optional<Duration> to_duration(double secs) noexcept {
    auto d = duration_from_secs(secs);
    if (d) return *d;
    PyErr_SetString(PyExc_ValueError,
                    d.error() == SecondsError::Negative
                        ? "cannot convert float seconds to Duration: value is negative"
                        : "cannot convert float seconds to Duration: value is either too big or NaN");
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Payload lists

namespace {

// The slice of item `i` of a payload list, or nothing with TypeError set.
std::optional<ByteSpan> payload_item(PyObject* item, Py_ssize_t i, const char* param) noexcept {
    if (!PyBytes_Check(item)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': item %zd: expected bytes, got %s", param, i,
                     Py_TYPE(item)->tp_name);
        return std::nullopt;
    }
    return ByteSpan(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(item)),
                    static_cast<std::size_t>(PyBytes_GET_SIZE(item)));
}

}  // namespace

bool PayloadList::convert(PyObject* o, const char* param) {
    if (PyUnicode_Check(o)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': expected a sequence of bytes, got str", param);
        return false;
    }
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
        // Nothing runs Python code between here and the end of the core call,
        // so the container's own references keep the items alive.
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        PyObject** items = PySequence_Fast_ITEMS(o);
        slices_.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            const auto slice = payload_item(items[i], i, param);
            if (!slice) {
                slices_.clear();
                return false;
            }
            slices_.push_back(*slice);
        }
        container_ = Ref::borrow(o);
        return true;
    }
    if (!PySequence_Check(o)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': expected a sequence of bytes, got %s", param,
                     Py_TYPE(o)->tp_name);
        return false;
    }
    const Py_ssize_t hint = PySequence_Size(o);
    if (hint < 0) {
        PyErr_Clear();
    } else {
        // A sequence may claim more items than it yields: its length only
        // sizes the first allocation.
        const auto n = static_cast<std::size_t>(std::min<Py_ssize_t>(hint, 4096));
        items_.reserve(n);
        slices_.reserve(n);
    }
    Ref it(PyObject_GetIter(o));
    if (!it) {
        name_type_error(param);
        return false;
    }
    Py_ssize_t i = 0;
    while (Ref item{PyIter_Next(it.get())}) {
        const auto slice = payload_item(item.get(), i, param);
        if (!slice) return false;
        slices_.push_back(*slice);
        items_.push_back(std::move(item));
        ++i;
    }
    if (PyErr_Occurred()) {
        name_type_error(param);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Results and errors

namespace {

PyObject* internal_failure_class() noexcept {
    static constinit PyObject* cls = nullptr;
    if (cls == nullptr) {
        PyObject* made = PyErr_NewException("serin.InternalFailure", PyExc_BaseException, nullptr);
        if (made == nullptr) return nullptr;
        if (cls != nullptr) Py_DECREF(made);
        else cls = made;
    }
    return cls;
}

}  // namespace

PyObject* internal_failure(std::string_view message) noexcept {
    PyObject* cls = internal_failure_class();
    if (cls == nullptr) return nullptr;  // its creation's error is pending
    Ref text(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    if (!text) return nullptr;
    PyErr_SetObject(cls, text.get());
    return nullptr;
}

PyObject* internal_failure_from_pending(std::string_view message) noexcept {
    PyErr_Clear();
    return internal_failure(message);
}

PyObject* no_instance(const char* name, bool type_failed) noexcept {
    char message[128];
    std::snprintf(message, sizeof message, type_failed ? "cannot create the %s type" : "cannot allocate a %s object",
                  name);
    return internal_failure_from_pending(message);
}

PyObject* payload_bytes(ByteSpan data) noexcept {
    PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(data.size()));
    if (b == nullptr) {
        return internal_failure_from_pending("PyBytes allocation cannot fail for a slice we already hold");
    }
    if (!data.empty()) std::memcpy(PyBytes_AS_STRING(b), data.data(), data.size());
    return b;
}

}  // namespace serin::py
