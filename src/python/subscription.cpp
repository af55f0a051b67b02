/*
 * Wraps the core subscription as a Python object that can be read one message at a time, in
 * batches, into caller buffers or by iteration. Calls that return bytes mostly receive into one
 * reused buffer and then build a Python object from it; the into-buffer calls hold a view of the
 * caller's memory and write there. Waiting is done with the GIL released, while Python objects are
 * touched only with it held. Calls that move the cursor or use the shared buffer are declared
 * Exclusive, and core errors become Python exceptions through raise_error.
 */
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "binding.hpp"
#include "classes.hpp"
#include "exceptions.hpp"
#include "subscription.hpp"

namespace serin::py {

namespace {

// Filled through type_once by subscription_type, the single way to reach the type object.
constinit PyTypeObject* subscription_slot = nullptr;

// What a Subscription object holds: the core subscription, the reused
// receive buffer, which only grows, and the process that subscribed.
struct SubState {
    // Declared first so that it is destroyed last: the subscriber goes
    // (its cursor entry first of all), then the buffer.
    ByteVec recv_buf;
    Subscription sub;
    // The destructor's body consults this before any member is destroyed, so in a forked child
    // abandon_after_fork has already run when the destructor of sub starts.
    Owner owner;

    // The receive buffer starts empty; the first receive that needs it gives it its size.
    explicit SubState(Subscriber&& s) noexcept : sub(std::move(s)) {}
    SubState(const SubState&) = delete;
    SubState& operator=(const SubState&) = delete;
    // In a forked child the cursor entry is the parent's: the child's copy
    // closes its descriptors and unmaps, and frees nothing.
    ~SubState() {
        if (!owner.here()) sub.abandon_after_fork();
    }

    // In the subscribing process the first test settles it. Elsewhere the result is that of
    // refuse, which is given the class name for its report.
    bool claim_for_this_process() noexcept { return owner.here() || owner.refuse("Subscription"); }
};

// The native object behind a Python Subscription.
using PySubscription = Native<SubState>;

// The span points into v, so it must be used up before the next receive writes to that buffer or
// makes it grow.
ByteSpan held(const ByteVec& v) noexcept { return ByteSpan(v.data(), v.size()); }

// ---------------------------------------------------------------------------
// Caller buffers

// A writable, C-contiguous view of single unsigned bytes, held until the
// object is destroyed.
class WritableView {
public:
    // Starts out holding nothing, so a view whose acquisition failed or never took place is
    // destroyed without a release. Copying is barred because two copies would release the same
    // Py_buffer twice.
    WritableView() noexcept = default;
    WritableView(const WritableView&) = delete;
    WritableView& operator=(const WritableView&) = delete;
    ~WritableView() {
        // held_ is false after a refusal in acquire, which has already given the buffer back, so
        // no buffer is released twice.
        if (held_ && !thread_ended()) PyBuffer_Release(&view_);
    }

    // Acquires the view of `o`, or raises and holds nothing.
    friend bool writable_view(PyObject* o, WritableView& view) { return view.acquire(o); }

private:
    // Each refusal gives the buffer back before it sets the exception, because a release can run
    // the exporter's code and that should not happen with an error pending.
    bool acquire(PyObject* o) {
        // This request accepts read-only and strided buffers and asks for the format, so the
        // checks below decide what is refused and with which message.
        if (PyObject_GetBuffer(o, &view_, PyBUF_FULL_RO) < 0) return false;
        held_ = true;
        // The item type is tested first: a read-only array of 4-byte integers raises BufferError,
        // not the TypeError for read-only memory.
        if (!unsigned_bytes()) {
            release();
            PyErr_SetString(PyExc_BufferError, "buffer contents are not compatible with unsigned 8-bit items");
            return false;
        }
        // A bytes object ends here, for its memory must not be written.
        if (view_.readonly) {
            release();
            PyErr_SetString(PyExc_TypeError, "recv_into requires a writable buffer (got read-only)");
            return false;
        }
        // Writes go to consecutive addresses from the first byte. A memoryview slice with step 2
        // has gaps, and such writes would land in bytes that are not part of it.
        if (!PyBuffer_IsContiguous(&view_, 'C')) {
            release();
            PyErr_SetString(PyExc_TypeError, "recv_into requires a C-contiguous buffer");
            return false;
        }
        return true;
    }

public:
    // The length is in bytes over all dimensions, so a C-contiguous 4 by 8 array of bytes gives a
    // span of 32. The span is valid only while this object holds the view.
    MutByteSpan span() const noexcept {
        return MutByteSpan(static_cast<std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len));
    }

private:
    bool unsigned_bytes() const noexcept {
        // Multi-byte items are refused whatever their format says.
        if (view_.itemsize != 1) return false;
        const char* f = view_.format;
        if (f == nullptr) return true;  // no format: unsigned bytes
        // One byte-order mark is skipped. strchr also finds the terminating zero of its own
        // string, so an empty format needs the second test, or f would step past its end.
        if (std::strchr("@=<>!", *f) != nullptr && *f != '\0') ++f;
        // "B", "<B" and "c" pass. Signed "b" and the two-item "BB" do not, the latter because the
        // format must end after one letter.
        return (f[0] == 'B' || f[0] == 'c') && f[1] == '\0';
    }
    void release() noexcept {
        PyBuffer_Release(&view_);
        held_ = false;
    }

    // Filled by PyObject_GetBuffer and meaningful only while held_ is true.
    Py_buffer view_{};
    bool held_ = false;
};

// Only these two kinds of I/O error count as a normal end. An Error that carries no OsError is
// never one, so iteration raises it.
bool end_of_stream(const Error& e) noexcept {
    const OsError* io = e.io_error();
    return io != nullptr && (io->kind() == IoKind::UnexpectedEof || io->kind() == IoKind::ConnectionReset);
}

// Returns null so that a caller can report and leave in one statement.
PyObject* value_error(const std::string& message) noexcept {
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return nullptr;
}

// ---------------------------------------------------------------------------
// Receives that return bytes

constexpr Signature<0> RECV{"Subscription.recv", {}, 0, 0};
// The lambda touches no Python object, since other threads may run Python code during the wait.
// Exclusive access, named in the method table, is needed because the receive buffer is in use
// throughout.
PyObject* sub_recv(PyObject*, SubState& s, Args&) {
    auto r = without_gil([&] { return s.sub.receive_into(s.recv_buf); });
    if (!r) return raise_error(std::move(r.error()));
    // The GIL is held again here, as building the bytes object requires.
    return payload_bytes(held(s.recv_buf));
}

constexpr Signature<1> RECV_TIMEOUT{"Subscription.recv_timeout", {"timeout_secs"}, 0, 1};
PyObject* sub_recv_timeout(PyObject*, SubState& s, Args& a) {
    // An unusable timeout is reported before anything is received, so no message is lost to a bad
    // argument.
    auto timeout = a.timeout(0, 1.0);
    if (!timeout) return nullptr;
    auto r = without_gil([&] { return s.sub.receive_timeout_into(*timeout, s.recv_buf); });
    if (!r) return raise_error(std::move(r.error()));
    // There are three outcomes: an error raises, a false value is a timeout and gives None, and a
    // true value means the receive buffer holds a message. An empty message is therefore b"", not
    // None.
    if (!*r) return none();
    return payload_bytes(held(s.recv_buf));
}

constexpr Signature<0> TRY_RECV{"Subscription.try_recv", {}, 0, 0};
PyObject* sub_try_recv(PyObject*, SubState& s, Args&) {
    // The call reports only whether a message was read, so there is no error to map, and the GIL
    // stays held because nothing waits.
    if (!s.sub.try_receive_into(s.recv_buf)) return none();
    return payload_bytes(held(s.recv_buf));
}

constexpr Signature<0> POLL_RECV{"Subscription.poll_recv", {}, 0, 0};
PyObject* sub_poll_recv(PyObject*, SubState& s, Args&) {
    auto r = s.sub.poll_recv();
    if (!r) return raise_error(std::move(r.error()));
    if (!*r) return none();
    // The message is reached through the returned value: the first dereference opens the result,
    // the second gives the buffer. s.recv_buf is not named here, unlike in the other receives.
    return payload_bytes(held(**r));
}

constexpr Signature<2> RECV_BATCH{"Subscription.recv_batch", {"n", "timeout_secs"}, 1, 2};
// The first message is waited for; the others are taken only if they are there already. The
// timeout thus bounds the wait for the first message, not the gathering of n.
PyObject* sub_recv_batch(PyObject*, SubState& s, Args& a) {
    auto n = a.u64(0);
    if (!n) return nullptr;
    auto secs = a.seconds(1, 1.0);
    if (!secs) return nullptr;
    Ref list(PyList_New(0));
    if (!list) return nullptr;
    // This comes after both arguments are parsed but before the timeout is converted, so n = 0
    // returns an empty list without reading or waiting.
    if (*n == 0) return list.release();
    auto timeout = to_duration(*secs);
    if (!timeout) return nullptr;

    auto first = without_gil([&] { return s.sub.receive_timeout_into(*timeout, s.recv_buf); });
    if (!first) return raise_error(std::move(first.error()));
    if (!*first) return list.release();
    std::uint64_t count = 0;
    // With n = 3 and two messages ready, count goes to 1, the second read succeeds, count goes to
    // 2, the third read finds nothing, and the list has two items. The count is tested before the
    // read; the other order would take an extra message off the ring and drop it.
    do {
        Ref item(payload_bytes(held(s.recv_buf)));
        if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
        ++count;
    } while (count < *n && s.sub.try_receive_into(s.recv_buf));
    return list.release();
}

// ---------------------------------------------------------------------------
// Receives into caller buffers

constexpr Signature<1> RECV_INTO{"Subscription.recv_into", {"buf"}, 1, 1};
// The view is held across the waits, which keeps an exporter such as a bytearray from being
// resized while the GIL is released.
PyObject* sub_recv_into(PyObject*, SubState& s, Args& a) {
    WritableView view;
    if (!writable_view(a[0], view)) return nullptr;
    for (;;) {
        // The read comes first, so a message that is already there costs no wait. It runs with the
        // GIL held; only the wait releases it.
        auto r = s.sub.try_receive_one_into_slice(view.span());
        if (!r) return raise_error(std::move(r.error()));
        // This tests whether there is a count, not its value, so an empty message returns 0.
        if (*r) return u64(**r);
        // A return from the wait does not prove that a message is there, so the loop reads again
        // and may wait again.
        auto w = without_gil([&] { return s.sub.wait_readable(-1); });
        if (!w) return raise_error(std::move(w.error()));
    }
}

constexpr Signature<2> RECV_TIMEOUT_INTO{"Subscription.recv_timeout_into", {"buf", "timeout_secs"}, 1, 2};
// The timeout argument is parsed before the buffer is acquired, so a bad value of it is reported
// even when buf is unsuitable too.
PyObject* sub_recv_timeout_into(PyObject*, SubState& s, Args& a) {
    auto secs = a.seconds(1, 1.0);
    if (!secs) return nullptr;
    WritableView view;
    if (!writable_view(a[0], view)) return nullptr;
    auto timeout = to_duration(*secs);
    if (!timeout) return nullptr;
    // No deadline: a timeout too large for the clock waits without limit.
    const auto deadline = deadline_after(MonoClock::now(), *timeout);
    // The deadline is fixed once, so wake-ups without a message do not extend the call. With a
    // timeout of 1 second and such a wake-up after 0.4 seconds, the next wait gets about 600
    // milliseconds.
    for (;;) {
        auto r = s.sub.try_receive_one_into_slice(view.span());
        if (!r) return raise_error(std::move(r.error()));
        if (*r) return u64(**r);
        const MonoTime now = MonoClock::now();
        // The clock is checked after the read, so a timeout of 0 still makes one attempt. With no
        // deadline this test never ends the loop.
        if (deadline && now >= *deadline) return none();
        const std::int32_t ms = millis_until(deadline, now);
        auto w = without_gil([&] { return s.sub.wait_readable(ms); });
        if (!w) return raise_error(std::move(w.error()));
        // A wait that ends without the descriptor becoming readable returns None at once, with no
        // further read.
        if (!*w) return none();
    }
}

constexpr Signature<1> TRY_RECV_INTO{"Subscription.try_recv_into", {"buf"}, 1, 1};
// One attempt, with no loop and no release of the GIL. None means nothing was ready, while 0 is
// the length of an empty message.
PyObject* sub_try_recv_into(PyObject*, SubState& s, Args& a) {
    WritableView view;
    if (!writable_view(a[0], view)) return nullptr;
    auto r = s.sub.try_receive_one_into_slice(view.span());
    if (!r) return raise_error(std::move(r.error()));
    if (!*r) return none();
    return u64(**r);
}

constexpr Signature<3> RECV_INTO_BUFFER{
    "Subscription.recv_into_buffer", {"buf", "payload_size", "timeout_secs"}, 2, 3};
// The first message goes through s.recv_buf because it may need a wait; later ones are read
// straight into their slots of the caller's buffer. Message i starts at byte i * payload_size.
PyObject* sub_recv_into_buffer(PyObject*, SubState& s, Args& a) {
    auto payload_size = a.u64(1);
    if (!payload_size) return nullptr;
    auto secs = a.seconds(2, 1.0);
    if (!secs) return nullptr;
    const std::uint64_t ps = *payload_size;
    // Zero must be refused here because payload_size divides the buffer length below.
    if (ps == 0) return value_error("payload_size must be > 0");
    WritableView view;
    if (!writable_view(a[0], view)) return nullptr;
    const MutByteSpan buf = view.span();
    // A buffer with no room for one message returns 0 before any wait or read: 10 bytes with
    // payload_size 16, for instance, leaves the ring untouched.
    if (buf.size() < ps) return u64(0);
    auto timeout = to_duration(*secs);
    if (!timeout) return nullptr;

    auto first = without_gil([&] { return s.sub.receive_timeout_into(*timeout, s.recv_buf); });
    if (!first) return raise_error(std::move(first.error()));
    if (!*first) return u64(0);
    // The length is checked before the copy, which moves exactly ps bytes and would otherwise read
    // past a shorter message.
    if (s.recv_buf.size() != ps) {
        return value_error(
            fmt::format("payload at index 0 is {} bytes; payload_size is {}", s.recv_buf.size(), ps));
    }
    std::memcpy(buf.data(), s.recv_buf.data(), ps);
    // The division rounds down: 100 bytes with payload_size 32 gives 3 slots, and the last 4 bytes
    // are never written. The size test above guarantees at least one slot.
    const std::uint64_t slices = buf.size() / ps;
    for (std::uint64_t i = 1; i < slices; ++i) {
        // Since i is below slices, i * ps + ps never exceeds the buffer size, so the product
        // cannot overflow and each slot lies inside the view.
        const auto got = s.sub.try_recv_into_slice(buf.subspan(i * ps, ps));
        // Nothing more is ready. Slots 0 to i - 1 are filled, so i is also the number of messages
        // written.
        if (!got) return u64(i);
        // SKIPPED is a marker, not a length, so it is tested before the comparison with ps, which
        // would otherwise print it as a byte count.
        if (*got == Subscription::SKIPPED) {
            return value_error(fmt::format("payload at index {} exceeds payload_size ({})", i, ps));
        }
        // A longer message was dealt with above, so this reports one that fitted the slot without
        // filling it.
        if (*got != ps) {
            return value_error(fmt::format("payload at index {} is {} bytes; payload_size is {}", i, *got, ps));
        }
    }
    return u64(slices);
}

// ---------------------------------------------------------------------------
// Event-loop hooks and plain reads

constexpr Signature<0> FILENO{"Subscription.fileno", {}, 0, 0};
// Needs only Shared access, as it reads a number and leaves the cursor and the receive buffer
// alone.
PyObject* sub_fileno(PyObject*, SubState& s, Args&) { return PyLong_FromLong(s.sub.fileno()); }

constexpr Signature<0> SOCKET_FILENO{"Subscription.socket_fileno", {}, 0, 0};
PyObject* sub_socket_fileno(PyObject*, SubState& s, Args&) { return PyLong_FromLong(s.sub.socket_fileno()); }

constexpr Signature<0> ARM_WAKEUP{"Subscription.arm_wakeup", {}, 0, 0};
// True and False ask for different steps from the caller: True means read again, False means wait.
// The bool must be passed on unchanged.
PyObject* sub_arm_wakeup(PyObject*, SubState& s, Args&) { return boolean(s.sub.arm_wakeup()); }

constexpr Signature<0> DRAIN_WAKEUP{"Subscription.drain_wakeup", {}, 0, 0};
PyObject* sub_drain_wakeup(PyObject*, SubState& s, Args&) {
    // Unlike arm_wakeup, this returns a result that can carry an error, which has to be raised
    // before the bool is read.
    auto r = s.sub.drain_wakeup();
    if (!r) return raise_error(std::move(r.error()));
    return boolean(*r);
}

constexpr Signature<0> ENTER{"Subscription.__enter__", {}, 0, 0};
// Takes no SubState, unlike the receive methods. The with statement binds the same object, so a
// new reference to self is returned.
PyObject* sub_enter(PyObject* self, Args&) { return new_ref(self); }

constexpr Signature<3> EXIT{"Subscription.__exit__", {"_exc_type", "_exc_val", "_exc_tb"}, 0, 3};
// False lets an exception from the with block go on. Nothing is closed here: the subscription
// lasts until the object is destroyed.
PyObject* sub_exit(PyObject*, Args&) { return boolean(false); }

// These getters ask the core on each read, so lag and cursor can differ between two reads, unlike
// the fields of a stats snapshot.
PyObject* get_lag(PyObject*, SubState& s, void*) noexcept { return u64(s.sub.lag()); }
PyObject* get_cursor(PyObject*, SubState& s, void*) noexcept { return u64(s.sub.cursor()); }
PyObject* get_max_payload_size(PyObject*, SubState& s, void*) noexcept {
    return PyLong_FromUnsignedLong(s.sub.max_payload_size());
}

// Iteration: iter() returns the object; next() is recv, ending quietly when
// the publisher has gone or been replaced.
PyObject* sub_iter(PyObject* self) noexcept {
    // Shared access suffices because the object is only handed back, not read from.
    AccessGuard guard(self, Access::Shared);
    if (!guard) return nullptr;
    return new_ref(self);
}

PyObject* sub_next(PyObject* self) {
    // The guard comes first and the process check second; either failure returns null before the
    // state is used.
    AccessGuard guard(self, Access::Exclusive);
    if (!guard || !claimed<SubState>(self)) return nullptr;
    return guarded([&]() -> PyObject* {
        SubState& s = value_of<SubState>(self);
        auto r = without_gil([&] { return s.sub.receive_into(s.recv_buf); });
        if (!r) {
            // For the iterator protocol, null with no exception set means the end, so a for loop
            // finishes normally. Calling recv in the same situation raises instead.
            if (end_of_stream(r.error())) return nullptr;  // exhausted, no exception
            return raise_error(std::move(r.error()));
        }
        return payload_bytes(held(s.recv_buf));
    });
}

// Each entry ties a signature, an access kind and a handler together. A method that moves the
// cursor, changes the wake-up state or fills the receive buffer must be Exclusive, since another
// thread can call in while the GIL is released. The entry of nulls ends the table.
PyMethodDef sub_methods[] = {
    SERIN_METHOD(SubState, RECV, Exclusive, sub_recv, "recv", "recv($self)\n--\n\nBlock until the next message.  Releases the GIL."),
    SERIN_METHOD(SubState, RECV_TIMEOUT, Exclusive, sub_recv_timeout, "recv_timeout",
        "recv_timeout($self, timeout_secs=1.0)\n--\n\n"
        "Wait up to timeout_secs for the next message; None when the time passes with\n"
        "no message. Releases the GIL."),
    SERIN_METHOD(SubState, TRY_RECV, Exclusive, sub_try_recv, "try_recv",
        "try_recv($self)\n--\n\n"
        "Return the next message, or None at once when none is ready. Never waits."),
    SERIN_METHOD(SubState, POLL_RECV, Exclusive, sub_poll_recv, "poll_recv",
        "poll_recv($self)\n--\n\n"
        "For an event loop's reader callback: take one wake-up unit from fileno() and,\n"
        "if there was one, try one read. None when no unit was pending (even if\n"
        "messages wait in the ring) or the ring was empty. During a log replay it\n"
        "returns the next replayed record without touching the descriptor.\n\n"
        "Event-loop use. A burst of publishes may send a single wake-up unit, so after\n"
        "arm_wakeup() returns True the messages are read with try_recv() until it\n"
        "yields nothing, and then the flag is armed again. The reader callback for\n"
        "fileno():\n\n"
        "    def on_readable():\n"
        "        while (m := sub.poll_recv()) is not None:\n"
        "            handle(m)\n"
        "        while sub.arm_wakeup():\n"
        "            while (m := sub.try_recv()) is not None:\n"
        "                handle(m)\n\n"
        "or, with drain_wakeup():\n\n"
        "    def on_readable():\n"
        "        sub.drain_wakeup()\n"
        "        while (m := sub.try_recv()) is not None:\n"
        "            handle(m)\n"
        "        while sub.arm_wakeup():\n"
        "            while (m := sub.try_recv()) is not None:\n"
        "                handle(m)\n\n"
        "Before loop.add_reader(sub.fileno(), on_readable), drain and arm the same way:\n\n"
        "    while (m := sub.try_recv()) is not None:\n"
        "        handle(m)\n"
        "    while sub.arm_wakeup():\n"
        "        while (m := sub.try_recv()) is not None:\n"
        "            handle(m)\n"),
    SERIN_METHOD(SubState, RECV_BATCH, Exclusive, sub_recv_batch, "recv_batch",
        "recv_batch($self, n, timeout_secs=1.0)\n--\n\n"
        "Gather up to n messages into a list, sparing the per-call cost of single recv\n"
        "calls. Waits up to timeout_secs for the first message with the GIL released;\n"
        "takes the rest without waiting and with the GIL held (a ring read is a read of\n"
        "mapped memory with no system call). Returns an empty list on timeout."),
    SERIN_METHOD(SubState, RECV_INTO, Exclusive, sub_recv_into, "recv_into",
        "recv_into($self, buf)\n--\n\n"
        "Wait for the next message and write it into buf from its first byte; return\n"
        "the number of bytes written. Bytes of buf beyond the payload keep their\n"
        "contents.\n\n"
        "buf is any writable, C-contiguous bytes-like object: a bytearray, a writable\n"
        "memoryview or a numpy uint8 array. No object is created per message, so one\n"
        "buffer can serve a whole receive loop. A message longer than buf raises\n"
        "MessageTooLargeError; a buffer of max_payload_size bytes holds any message of\n"
        "the topic. Raises when the publisher disconnects, as recv does."),
    SERIN_METHOD(SubState, RECV_TIMEOUT_INTO, Exclusive, sub_recv_timeout_into, "recv_timeout_into",
        "recv_timeout_into($self, buf, timeout_secs=1.0)\n--\n\n"
        "Like recv_into, but give up after timeout_secs: the byte count, or None on\n"
        "timeout."),
    SERIN_METHOD(SubState, TRY_RECV_INTO, Exclusive, sub_try_recv_into, "try_recv_into",
        "try_recv_into($self, buf)\n--\n\n"
        "Non-blocking recv_into: the byte count, or None at once when no message is\n"
        "ready. Holds the GIL throughout: one copy from the ring slot into buf and no\n"
        "allocation."),
    SERIN_METHOD(SubState, RECV_INTO_BUFFER, Exclusive, sub_recv_into_buffer, "recv_into_buffer",
        "recv_into_buffer($self, buf, payload_size, timeout_secs=1.0)\n--\n\n"
        "Gather up to len(buf in bytes) // payload_size messages directly into buf and\n"
        "return the number of messages written (0 on timeout).\n\n"
        "buf is any writable, C-contiguous bytes-like object: a bytearray, a memoryview\n"
        "or a numpy uint8 ndarray. Every payload must be exactly payload_size bytes;\n"
        "any other length raises ValueError. Meant for fixed-size messages (sensor\n"
        "readings, feature vectors) into a pre-allocated array. Waits up to timeout_secs\n"
        "for the first message, then takes the rest without waiting, with the GIL held;\n"
        "from the second message on, bytes go from the ring slot straight into buf."),
    SERIN_METHOD(SubState, FILENO, Shared, sub_fileno, "fileno",
        "fileno($self)\n--\n\n"
        "The wake-up descriptor (an eventfd in semaphore mode), for an event loop's\n"
        "reader registration such as asyncio's add_reader."),
    SERIN_METHOD(SubState, SOCKET_FILENO, Shared, sub_socket_fileno, "socket_fileno",
        "socket_fileno($self)\n--\n\n"
        "The descriptor of the connection to the publisher, which hangs up when the\n"
        "publisher has gone."),
    SERIN_METHOD(SubState, ARM_WAKEUP, Exclusive, sub_arm_wakeup, "arm_wakeup",
        "arm_wakeup($self)\n--\n\n"
        "Arm the wake-up flag before an event-loop wait, once reading found nothing.\n"
        "True: messages are waiting and the flag is cleared again; read them with\n"
        "try_recv() until it returns None, then arm again (no wake-up unit comes for\n"
        "them, so poll_recv would return None). False: the flag stays armed; wait for\n"
        "fileno() to become readable, which the publisher's next publish makes it.\n"
        "See poll_recv for the whole reader callback."),
    SERIN_METHOD(SubState, DRAIN_WAKEUP, Exclusive, sub_drain_wakeup, "drain_wakeup",
        "drain_wakeup($self)\n--\n\n"
        "Take one pending wake-up unit from fileno(), so that the level-triggered\n"
        "descriptor stops signalling: True when one was taken, False when none was\n"
        "pending. Does not read the ring; read it with try_recv until it returns None,\n"
        "then arm_wakeup() as poll_recv shows."),
    SERIN_METHOD(SubState, ENTER, Shared, sub_enter, "__enter__", "__enter__($self)\n--\n\n"),
    SERIN_METHOD(SubState, EXIT, Exclusive, sub_exit, "__exit__", "__exit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

// All setters are null, so the attributes are read-only from Python.
PyGetSetDef sub_getset[] = {
    {"lag", &getter<SubState, get_lag>, nullptr, "How many messages this subscriber is behind the producer.",
     nullptr},
    {"cursor", &getter<SubState, get_cursor>, nullptr, "Current read cursor position.", nullptr},
    {"max_payload_size", &getter<SubState, get_max_payload_size>, nullptr,
     "The largest payload one message of this topic can carry (the ring's slot size).\n"
     "A recv_into buffer of this size never sees a message refused as too large.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Having both the iter and iternext slots makes the object its own iterator, so two loops over one
// subscription share a single cursor.
PyType_Slot sub_slots[] = {
    {Py_tp_doc, const_cast<char*>("Active subscription to a topic.\n\n"
                                  "    with bus.subscribe(\"events\") as sub:\n"
                                  "        for msg in sub:\n"
                                  "            print(msg)\n\n"
                                  "For asyncio, see serin.AsyncSubscription.\n\n"
                                  "A subscription belongs to the process that subscribed. In a forked\n"
                                  "child every call but iter(), __enter__ and __exit__ raises OSError, and\n"
                                  "destroying the child's copy leaves the parent's cursor entry claimed.")},
    {Py_tp_new, reinterpret_cast<void*>(&no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&native_dealloc<SubState>)},
    {Py_tp_iter, reinterpret_cast<void*>(&sub_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(&sub_next)},
    {Py_tp_methods, sub_methods},
    {Py_tp_getset, sub_getset},
    {0, nullptr},
};

// The size covers the native object with its SubState. Without the base-type flag the class cannot
// be subclassed from Python.
PyType_Spec sub_spec = {
    "serin._serin.Subscription", static_cast<int>(sizeof(PySubscription)), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    sub_slots,
};

}  // namespace

PyTypeObject* subscription_type() noexcept { return type_once(subscription_slot, &sub_spec); }

// Takes over the subscriber and wraps it in a new Python object. A null return means that the
// object could not be made.
PyObject* make_subscription(Subscriber&& subscriber) noexcept {
    return new_instance<SubState>(subscription_type, "Subscription", std::move(subscriber));
}

}  // namespace serin::py
