#include "binding.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace serin::py {

// ---------------------------------------------------------------------------
// The interpreter lock

constinit thread_local bool detail::thread_ended = false;

void take_back(PyThreadState* ts) {
    try {
        PyEval_RestoreThread(ts);
    } catch (abi::__forced_unwind&) {
        // Interpreter exit: this daemon thread is being ended (pthread_exit)
        // and holds no lock. The unwind passes on through the frames above,
        // whose owners of Python objects now let go of nothing.
        detail::thread_ended = true;
        throw;
    }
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

namespace {

const char* plural(Py_ssize_t n) noexcept { return n == 1 ? "" : "s"; }

// The value of keyword `name` in a vectorcall keyword list, or null.
PyObject* find_keyword(PyObject* kwnames, PyObject* const* kwvalues, const char* name) noexcept {
    const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        if (PyUnicode_CompareWithASCIIString(key, name) == 0) return kwvalues[i];
    }
    return nullptr;
}

bool is_parameter(const SignatureView& sig, PyObject* key) noexcept {
    for (int i = 0; i < sig.nparams; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, sig.names[i]) == 0) return true;
    }
    return false;
}

}  // namespace

bool bind_slow(const SignatureView& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               PyObject** out) noexcept {
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    PyObject* const* kwvalues = args + nargs;

    if (nargs + nkw > sig.nparams) {
        if (sig.nparams == 0) {
            PyErr_Format(PyExc_TypeError, "%s() takes no arguments (%zd given)", sig.fname, nargs + nkw);
        } else {
            PyErr_Format(PyExc_TypeError, "%s() takes at most %d %sargument%s (%zd given)", sig.fname,
                         sig.nparams, nargs == 0 ? "keyword " : "", plural(sig.nparams), nargs + nkw);
        }
        return false;
    }
    if (nargs > sig.positional) {
        if (sig.positional == 0) {
            PyErr_Format(PyExc_TypeError, "%s() takes no positional arguments", sig.fname);
        } else {
            PyErr_Format(PyExc_TypeError, "%s() takes %s %d positional argument%s (%zd given)",
                         sig.fname, sig.required < sig.positional ? "at most" : "exactly",
                         sig.positional, plural(sig.positional), nargs);
        }
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    Py_ssize_t matched = 0;
    for (int i = static_cast<int>(nargs); i < sig.nparams; ++i) {
        PyObject* v = nkw > 0 ? find_keyword(kwnames, kwvalues, sig.names[i]) : nullptr;
        out[i] = v;
        if (v != nullptr) {
            ++matched;
        } else if (i < sig.required) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %d)", sig.fname,
                         sig.names[i], i + 1);
            return false;
        }
    }
    if (matched < nkw) {
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            if (find_keyword(kwnames, kwvalues, sig.names[i]) != nullptr) {
                PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zd)",
                             sig.fname, sig.names[i], i + 1);
                return false;
            }
        }
        for (Py_ssize_t i = 0; i < nkw; ++i) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, i);
            if (!is_parameter(sig, key)) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", sig.fname,
                             key);
                return false;
            }
        }
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for an argument", sig.fname);
        return false;
    }
    return true;
}

bool bind_tuple(const SignatureView& sig, PyObject* args, PyObject* kwargs, PyObject** out) noexcept {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwargs != nullptr ? PyDict_GET_SIZE(kwargs) : 0;
    if (nkw == 0) return bind(sig, &PyTuple_GET_ITEM(args, 0), nargs, nullptr, out);

    // Lay the call out as a vectorcall: positional values, then the keyword
    // values, with their names in a tuple.
    Ref kwnames(PyTuple_New(nkw));
    if (!kwnames) return false;
    std::vector<PyObject*> flat;
    try {
        flat.reserve(static_cast<std::size_t>(nargs + nkw));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) flat.push_back(PyTuple_GET_ITEM(args, i));
    Py_ssize_t pos = 0;
    Py_ssize_t k = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_SetString(PyExc_TypeError, "keywords must be strings");
            return false;
        }
        PyTuple_SET_ITEM(kwnames.get(), k++, new_ref(key));
        flat.push_back(value);
    }
    // The values stay owned by the dict, which the caller holds for the call.
    return bind_slow(sig, flat.data(), nargs, kwnames.get(), out);
}

// ---------------------------------------------------------------------------
// Conversions

void name_type_error(const char* param) noexcept {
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
Ref index_of(PyObject* o, const char* param) noexcept {
    Ref n(PyNumber_Index(o));
    if (!n) name_type_error(param);
    return n;
}

}  // namespace

std::optional<std::uint64_t> to_u64(PyObject* o, const char* param) noexcept {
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

std::optional<std::uint32_t> to_u32(PyObject* o, const char* param) noexcept {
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

std::optional<double> to_seconds(PyObject* o, const char* param) noexcept {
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

PayloadList::~PayloadList() {
    for (PyObject* o : items_) Py_DECREF(o);
}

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
            PyObject* item = items[i];
            if (!PyBytes_Check(item)) {
                PyErr_Format(PyExc_TypeError, "argument '%s': item %zd: expected bytes, got %s", param, i,
                             Py_TYPE(item)->tp_name);
                slices_.clear();
                return false;
            }
            slices_.emplace_back(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(item)),
                                 static_cast<std::size_t>(PyBytes_GET_SIZE(item)));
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
    while (PyObject* item = PyIter_Next(it.get())) {
        if (!PyBytes_Check(item)) {
            PyErr_Format(PyExc_TypeError, "argument '%s': item %zd: expected bytes, got %s", param, i,
                         Py_TYPE(item)->tp_name);
            Py_DECREF(item);
            return false;
        }
        try {
            items_.push_back(item);
        } catch (...) {
            Py_DECREF(item);
            throw;
        }
        slices_.emplace_back(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(item)),
                             static_cast<std::size_t>(PyBytes_GET_SIZE(item)));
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

PyObject* payload_bytes(ByteSpan data) noexcept {
    PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(data.size()));
    if (b == nullptr) {
        return internal_failure_from_pending("PyBytes allocation cannot fail for a slice we already hold");
    }
    if (!data.empty()) std::memcpy(PyBytes_AS_STRING(b), data.data(), data.size());
    return b;
}

}  // namespace serin::py
