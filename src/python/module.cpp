// The module serin._serin: its definition and its initialiser, the only
// exported symbol.
#include <atomic>
#include <cstdint>

#include "binding.hpp"
#include "classes.hpp"
#include "exceptions.hpp"
#include "logging.hpp"

namespace serin::py {

namespace {

// ---------------------------------------------------------------------------
// init_logging

constexpr Signature<1> INIT_LOGGING{"init_logging", {"level"}, 0, 1};

// The result of log::init_logging goes back as a Python bool; a null return means an argument was
// refused and the writer was not touched.
PyObject* init_logging(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* bound[1];
    static constexpr SignatureView view(INIT_LOGGING);
    if (!bind(view, nullptr, args, nargs, kwnames, bound)) return nullptr;
    std::optional<std::string_view> level;
    // An omitted level and an explicit None are treated alike: both leave the optional empty, so
    // log::init_logging can tell "not given" from any text.
    if (bound[0] != nullptr && bound[0] != Py_None) {
        level = to_text(bound[0], "level");
        if (!level) return nullptr;
    }
    return boolean(log::init_logging(level));
}

// The function takes four parameters, so it does not have the PyCFunction type. The two METH flags
// tell the interpreter the real signature; changing one without the other would make it call with
// the wrong arguments.
PyMethodDef init_logging_def = {
    "init_logging",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&init_logging)),
    METH_FASTCALL | METH_KEYWORDS,
    "init_logging(level=None)\n--\n\n"
    "Install a process-wide writer on standard error for the module's native-side\n"
    "diagnostic events (publisher and subscriber lifecycle, WAL rotation and\n"
    "retention, publisher restart).\n\n"
    "Filtering comes from SERIN_LOG if it is set (for example SERIN_LOG=serin=debug),\n"
    "else from the level argument, else \"info\". Idempotent: returns True only on the\n"
    "call that installs the writer.",
};

// ---------------------------------------------------------------------------
// The module

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_serin",
    "",       // __doc__ is the empty string
    0,        // no per-module state
    nullptr,  // the one function is added by the initialiser
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Interpreter ids start at 0, so -1 can mean that no interpreter has loaded the module yet.
constinit std::atomic<std::int64_t> first_interpreter{-1};
// A strong reference held for the rest of the process, set only once initialise has succeeded.
constinit PyObject* built_module = nullptr;

// A null type means its accessor failed, so initialise can pass the accessor's result straight in
// and test one value.
bool add_type(PyObject* module, const char* name, PyTypeObject* type) noexcept {
    if (type == nullptr) return false;
    return add_attribute(module, name, reinterpret_cast<PyObject*>(type));
}

// Stops at the first failure and returns false; init_module then drops the module, so attributes
// already added need no undoing here.
bool initialise(PyObject* module) noexcept {
    if (!track_process()) return false;
    if (!add_type(module, "_NativeBus", bus_type())) return false;
    if (!add_type(module, "TopicPublisher", topic_publisher_type())) return false;
    if (!add_type(module, "Subscription", subscription_type())) return false;
    if (!add_type(module, "TopicStats", topic_stats_type())) return false;
    if (!add_type(module, "WalStats", wal_stats_type())) return false;

    // The name object becomes the function's __module__, and the module itself its bound self.
    Ref module_name(PyModule_GetNameObject(module));
    if (!module_name) return false;
    Ref fn(PyCFunction_NewEx(&init_logging_def, module, module_name.get()));
    if (!fn || !add_attribute(module, "init_logging", fn.get())) return false;

    return register_exceptions(module);
}

PyObject* init_module() noexcept {
    PyInterpreterState* interp = PyInterpreterState_Get();
    const std::int64_t id = PyInterpreterState_GetID(interp);
    if (id < 0) return nullptr;
    // On a successful exchange expected stays -1, which marks this call as the claimant; on
    // failure it receives the stored id. With 0 stored, interpreter 0 passes on a repeated import
    // and interpreter 1 is refused.
    std::int64_t expected = -1;
    if (!first_interpreter.compare_exchange_strong(expected, id, std::memory_order_acq_rel) &&
        expected != id) {
        PyErr_SetString(PyExc_ImportError,
                        "serin._serin does not support sub-interpreters: it is already loaded in "
                        "another interpreter of this process");
        return nullptr;
    }
    // A repeated import in the same interpreter gets the same module object, not a second set of
    // attributes.
    if (built_module != nullptr) return new_ref(built_module);

    Ref module(PyModule_Create(&module_def));
    if (!module || !initialise(module.get())) {
        // The half-built module is released and nothing is remembered, so
        // that a later import starts again.
        if (expected == -1) first_interpreter.store(-1, std::memory_order_release);
        return nullptr;
    }
    // Two references exist from here: one stays in built_module, the other goes to the importer.
    built_module = new_ref(module.get());
    return module.release();
}

}  // namespace

}  // namespace serin::py

// The import system looks the initialiser up by this exact name, PyInit_ plus the last part of the
// module name, so it needs C linkage and default visibility.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__serin() {
    return serin::py::init_module();
}
