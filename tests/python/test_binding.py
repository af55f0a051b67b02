"""The shared rules of every method: argument binding, argument conversion,
the timeout rule, the payload list and the access rule."""

import inspect
import math
import threading
import types

import pytest

from helpers import BackgroundCall, blocked_in, wait_until
from serin import _serin


@pytest.fixture
def pub(make_bus):
    bus = make_bus(capacity=8, slot_size=64)
    return bus.topic("t")


@pytest.fixture
def pub_sub(make_bus):
    bus = make_bus(capacity=8, slot_size=64)
    pub = bus.topic("t")
    sub = bus.subscribe("t", 5.0)
    return pub, sub


# ---------------------------------------------------------------------------
# Binding: a bad call raises the TypeError that the interpreter raises for the
# same call to a Python function of the same signature (the one that the
# method's text signature shows) whose qualified name is the method's.


def python_twin(qualname, text_signature):
    namespace = {}
    exec(f"def twin{text_signature.replace('$self', 'self')}:\n    pass\n", namespace)
    twin = namespace["twin"]
    twin.__qualname__ = qualname
    return twin


def interpreter_message(twin, args, kwargs):
    with pytest.raises(TypeError) as e:
        twin(*args, **kwargs)
    return str(e.value)


@pytest.fixture
def instances(make_bus):
    bus = make_bus(capacity=8, slot_size=64)
    pub = bus.topic("t")
    sub = bus.subscribe("t", 5.0)
    return {"_NativeBus": bus, "TopicPublisher": pub, "Subscription": sub}


def callable_and_twin(instances, name):
    """The native callable called `name` ("TopicPublisher.publish",
    "_NativeBus", "init_logging") and its Python twin, bound alike."""
    if name == "init_logging":
        fn = _serin.init_logging
        return fn, python_twin(name, fn.__text_signature__)
    if name == "_NativeBus":
        return _serin._NativeBus, python_twin(name, _serin._NativeBus.__text_signature__)
    cls, method = name.split(".")
    obj = instances[cls]
    fn = getattr(obj, method)
    return fn, types.MethodType(python_twin(name, fn.__text_signature__), obj)


T = "t"


@pytest.mark.parametrize(
    "name, args, kwargs",
    [
        # a parameter given twice
        ("_NativeBus.publish", (T,), {"data": b"", "topic": T}),
        ("_NativeBus.subscribe", (T,), {"timeout_secs": 1.0, "topic": T}),
        ("_NativeBus", ("b",), {"name": "c"}),
        ("TopicPublisher.publish", (b"a",), {"data": b"b"}),
        ("TopicPublisher.wait_for_subscribers", (1,), {"n": 1}),
        ("_NativeBus.publish", (T, b""), {"self": 1}),
        # an unexpected keyword, also one close to a parameter's name
        ("_NativeBus.stats", (T,), {"foo": 1}),
        ("_NativeBus.stats", (T,), {"topc": 1}),
        ("_NativeBus", ("b",), {"capacty": 1}),
        ("TopicPublisher.wait_for_subscribers", (), {"count": 1}),
        ("init_logging", (), {"levle": "info"}),
        # missing positional arguments
        ("_NativeBus.publish", (), {}),
        ("_NativeBus.publish", (T,), {}),
        ("_NativeBus.publish", (), {"data": b""}),
        ("_NativeBus.subscribe_from", (T,), {"timeout_secs": 1.0}),
        ("_NativeBus", (), {}),
        ("_NativeBus", (), {"base_dir": "/tmp"}),
        ("TopicPublisher.publish", (), {}),
        ("Subscription.recv_batch", (), {"timeout_secs": 1.0}),
        ("Subscription.recv_into_buffer", (bytearray(1),), {}),
        # too many positional arguments, also for a keyword-only parameter
        ("_NativeBus.publish", (T, b"", b""), {}),
        ("_NativeBus.subscribe", (T, 1.0, 2.0), {}),
        ("_NativeBus", ("b", "/tmp"), {}),
        ("TopicPublisher.publish", (b"a", b"b"), {}),
        ("TopicPublisher.stats", (1,), {}),
        ("TopicPublisher.__exit__", (1, 2, 3, 4), {}),
        ("Subscription.recv", (1,), {}),
        ("init_logging", ("info", 2), {}),
        # combinations
        ("_NativeBus.publish", (T, b"", b""), {"bogus": 1}),
        ("_NativeBus.publish", (), {"bogus": 1}),
        ("_NativeBus.publish", (T,), {"topic": T}),
        ("_NativeBus.wait_for_subscribers", (T, 1, 1.0, 2), {"n": 1}),
        ("_NativeBus", ("b", "/tmp"), {"capacity": 1}),
        ("_NativeBus", ("b", "/tmp"), {"name": "c"}),
        ("Subscription.recv_timeout", (1.0, 2.0), {"timeout_secs": 1.0}),
    ],
)
def test_bad_calls_read_as_the_interpreter_words_them(instances, name, args, kwargs):
    fn, twin = callable_and_twin(instances, name)
    expected = interpreter_message(twin, args, kwargs)
    assert expected.startswith(name + "() ")
    with pytest.raises(TypeError) as e:
        fn(*args, **kwargs)
    assert str(e.value) == expected


def native_callables():
    names = ["_NativeBus", "init_logging"]
    for cls in (_serin._NativeBus, _serin.TopicPublisher, _serin.Subscription):
        # The methods of the method tables; the type slots (__iter__,
        # __next__) are bound by the interpreter itself.
        for attr, value in vars(cls).items():
            if isinstance(value, types.MethodDescriptorType):
                names.append(f"{cls.__name__}.{attr}")
    return names


@pytest.mark.parametrize("name", native_callables())
def test_every_signature_refuses_what_its_text_signature_refuses(instances, name):
    """The binder's parameters of each callable against its text signature:
    every parameter twice, a parameter too many, a keyword it lacks, and
    nothing when something is required."""
    fn, twin = callable_and_twin(instances, name)
    params = list(inspect.signature(twin).parameters.values())
    positional = [p for p in params if p.kind is p.POSITIONAL_OR_KEYWORD]
    calls = [((0,) * (len(positional) + 1), {}), ((), {"no_such_parameter": 0})]
    calls += [((0,) * (i + 1), {p.name: 0}) for i, p in enumerate(positional)]
    if any(p.default is p.empty for p in params):
        calls.append(((), {}))
    for args, kwargs in calls:
        expected = interpreter_message(twin, args, kwargs)
        with pytest.raises(TypeError) as e:
            fn(*args, **kwargs)
        assert str(e.value) == expected, (args, kwargs)


def test_every_parameter_by_keyword(make_bus):
    bus = make_bus()
    pub = bus.topic(name="t")
    pub.publish(data=b"x")
    assert pub.publish_many(payloads=[b"y"]) == 1
    pub.wait_for_subscribers(n=0, timeout_secs=0.0)
    bus.clean_topic(topic="nothing")


# ---------------------------------------------------------------------------
# Conversions


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Float:
    def __float__(self):
        return 0.0


class Str(str):
    pass


class Bytes(bytes):
    pass


@pytest.mark.parametrize("value", [0, False, Index(0)])
def test_unsigned_64_accepts_int_bool_and_index(pub, value):
    assert pub.wait_for_subscribers(value, 0.0) is None


@pytest.mark.parametrize(
    "value, exc, message",
    [
        (-1, OverflowError, None),
        (2**64, OverflowError, None),
        (1.0, TypeError, "argument 'n': "),
        ("1", TypeError, "argument 'n': "),
        (None, TypeError, "argument 'n': "),
    ],
)
def test_unsigned_64_refusals(pub, value, exc, message):
    with pytest.raises(exc) as e:
        pub.wait_for_subscribers(value, 0.0)
    if message is not None:
        assert str(e.value).startswith(message)
    else:
        assert not str(e.value).startswith("argument")


def test_unsigned_64_true_is_one(make_bus, tmp_base):
    bus = make_bus(capacity=8)
    pub = bus.topic("t")
    pub.publish(b"a")
    pub.publish(b"b")
    sub = bus.subscribe_with_history("t", True, 5.0)
    assert sub.recv() == b"b"


@pytest.mark.parametrize(
    "value, exc, message",
    [
        (2**32, OverflowError, "out of range integral type conversion attempted"),
        (-1, OverflowError, "out of range integral type conversion attempted"),
        (2**63, OverflowError, None),  # beyond the signed 64-bit range: the interpreter's text
        (1.5, TypeError, "argument 'capacity': "),
    ],
)
def test_unsigned_32(value, exc, message):
    with pytest.raises(exc) as e:
        _serin._NativeBus("b", capacity=value)
    if message is not None:
        assert str(e.value).startswith(message)
    else:
        assert str(e.value) != "out of range integral type conversion attempted"


def test_unsigned_32_accepts_the_whole_range():
    _serin._NativeBus("b", capacity=2**32 - 1, slot_size=0, max_subscribers=Index(7))


def test_text_kind(make_bus):
    bus = make_bus()
    with pytest.raises(TypeError) as e:
        bus.stats(b"t")
    assert str(e.value).startswith("argument 'topic': ")
    with pytest.raises(TypeError):
        bus.stats(None)
    with pytest.raises(UnicodeEncodeError):
        bus.stats("\udc80")
    assert bus.stats(Str("t")) is None


def test_bytes_kind(pub):
    for bad in (bytearray(b"x"), memoryview(b"x"), "x", None):
        with pytest.raises(TypeError) as e:
            pub.publish(bad)
        assert str(e.value).startswith("argument 'data': ")
    pub.publish(Bytes(b"sub"))
    assert pub.stats().published_total == 1


# ---------------------------------------------------------------------------
# The timeout rule


@pytest.mark.parametrize(
    "value, message",
    [
        (-1, "cannot convert float seconds to Duration: value is negative"),
        (-1e-300, "cannot convert float seconds to Duration: value is negative"),
        (math.nan, "cannot convert float seconds to Duration: value is either too big or NaN"),
        (math.inf, "cannot convert float seconds to Duration: value is either too big or NaN"),
        (-math.inf, "cannot convert float seconds to Duration: value is negative"),
        (1e20, "cannot convert float seconds to Duration: value is either too big or NaN"),
        (2.0**64, "cannot convert float seconds to Duration: value is either too big or NaN"),
    ],
)
def test_timeout_value_errors(pub_sub, value, message):
    _, sub = pub_sub
    with pytest.raises(ValueError) as e:
        sub.recv_timeout(value)
    assert str(e.value) == message


@pytest.mark.parametrize("value", [0.0, -0.0, 0, 0.5e-9, Float(), Index(0), False])
def test_timeout_accepted_zero_like_values(pub_sub, value):
    _, sub = pub_sub
    assert sub.recv_timeout(value) is None


def test_timeout_largest_accepted_value_waits_without_failing(pub_sub):
    pub, sub = pub_sub
    pub.publish(b"m")
    # Just below 2^64 seconds: far beyond the clock, but data is waiting.
    assert sub.recv_timeout(2.0**64 - 4096) == b"m"


@pytest.mark.parametrize(
    "value, exc",
    [(None, TypeError), ("1", TypeError), (2**2000, OverflowError)],
)
def test_timeout_conversion_errors(pub_sub, value, exc):
    _, sub = pub_sub
    with pytest.raises(exc) as e:
        sub.recv_timeout(value)
    if exc is TypeError:
        assert str(e.value).startswith("argument 'timeout_secs': ")


def test_integer_timeout_is_seconds(make_bus):
    bus = make_bus()
    pub = bus.topic("t")
    pub.wait_for_subscribers(0, 5)


# ---------------------------------------------------------------------------
# Payload lists


class Seq:
    """A sequence that is not a list: __len__ and __getitem__ only."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        raise RuntimeError("length is only a hint")

    def __getitem__(self, i):
        return self.items[i]


class Exploding:
    def __len__(self):
        return 2

    def __getitem__(self, i):
        if i == 1:
            raise TypeError("boom")
        return b"a"


@pytest.mark.parametrize(
    "payloads",
    [
        "",
        "ab",
        b"ab",
        iter([b"a", b"b"]),
        (x for x in [b"a"]),
        {b"a"},
        {b"a": 1},
        [b"a", "b"],
        (b"a", None),
        Exploding(),
        5,
    ],
    ids=["empty-str", "str", "bytes", "iterator", "generator", "set", "dict", "second-str", "tuple-none",
         "raising-seq", "int"],
)
def test_payload_list_refusals_publish_nothing(pub, payloads):
    with pytest.raises(TypeError) as e:
        pub.publish_many(payloads)
    assert str(e.value).startswith("argument 'payloads': ")
    assert pub.stats().tail == 0


@pytest.mark.parametrize(
    "payloads, count",
    [([], 0), (b"", 0), (bytearray(), 0), ((b"a", b"b"), 2), ([Bytes(b"x"), b""], 2), (Seq([b"a", b"b", b"c"]), 3)],
)
def test_payload_list_accepted(pub, payloads, count):
    assert pub.publish_many(payloads) == count
    assert pub.stats().tail == count


# ---------------------------------------------------------------------------
# The access rule


def test_blocked_recv_refuses_conflicting_calls_on_the_same_object(pub_sub):
    pub, sub = pub_sub
    call = BackgroundCall(sub.recv)
    wait_until(lambda: blocked_in(sub, lambda s: s.lag))
    with pytest.raises(RuntimeError) as e:
        sub.lag
    assert str(e.value) == "Already mutably borrowed"
    with pytest.raises(RuntimeError) as e:
        sub.try_recv()
    assert str(e.value) == "Already borrowed"
    for shared in (lambda: sub.cursor, sub.fileno, lambda: iter(sub), sub.__enter__):
        with pytest.raises(RuntimeError):
            shared()
    pub.publish(b"wake")
    assert call.join() == b"wake"
    assert sub.lag == 0
    assert sub.try_recv() is None


def test_bad_argument_count_beats_access_conflict_which_beats_bad_type(pub_sub):
    pub, sub = pub_sub
    call = BackgroundCall(sub.recv)
    wait_until(lambda: blocked_in(sub, lambda s: s.lag))
    with pytest.raises(TypeError):
        sub.recv_timeout(1.0, 2.0)
    with pytest.raises(RuntimeError):
        sub.recv_timeout("not a number")
    pub.publish(b"x")
    call.join()


def test_blocked_wait_for_subscribers_refuses_stats_and_exit(make_bus):
    bus = make_bus()
    pub = bus.topic("t")
    call = BackgroundCall(pub.wait_for_subscribers, 1, 20.0)
    wait_until(lambda: blocked_in(pub, lambda p: p.stats()))
    with pytest.raises(RuntimeError) as e:
        pub.stats()
    assert str(e.value) == "Already mutably borrowed"
    with pytest.raises(RuntimeError) as e:
        pub.__exit__(None, None, None)
    assert str(e.value) == "Already borrowed"
    other = make_bus()
    sub = other.subscribe("t", 10.0)
    call.join()
    assert pub.stats().connected_sockets == 1
    del sub


def test_blocked_subscribe_refuses_exclusive_but_admits_shared(make_bus):
    bus = make_bus()
    call = BackgroundCall(bus.subscribe, "later", 20.0)
    wait_until(lambda: blocked_in(bus, lambda b: b.publish("x", b"")))
    with pytest.raises(RuntimeError) as e:
        bus.publish("x", b"")
    assert str(e.value) == "Already borrowed"
    assert bus.stats("x") is None
    assert bus.slow_subscribers("x", 0) == []
    publisher_bus = make_bus()
    publisher_bus.publish("later", b"")
    sub = call.join()
    assert isinstance(sub, _serin.Subscription)


def test_two_subscriptions_of_one_topic_wait_in_parallel(pub_sub, make_bus):
    pub, sub = pub_sub
    other = make_bus().subscribe("t", 5.0)
    calls = [BackgroundCall(sub.recv), BackgroundCall(other.recv)]
    wait_until(lambda: blocked_in(sub, lambda s: s.lag) and blocked_in(other, lambda s: s.lag))
    pub.publish(b"both")
    assert [c.join() for c in calls] == [b"both", b"both"]


def test_publisher_and_its_bus_never_conflict(make_bus):
    bus = make_bus()
    pub = bus.topic("t")
    call = BackgroundCall(pub.wait_for_subscribers, 1, 20.0)
    wait_until(lambda: blocked_in(pub, lambda p: p.stats()))
    assert bus.stats("t") is None  # the bus object is not held
    sub = bus.subscribe("t", 10.0)
    call.join()
    del sub


def test_conflict_from_python_code_run_during_conversion(pub):
    seen = []

    class Sneaky:
        def __index__(self):
            try:
                pub.stats()
            except RuntimeError as e:
                seen.append(str(e))
            return 0

    pub.wait_for_subscribers(Sneaky(), 0.0)
    assert seen == ["Already mutably borrowed"]


def test_threads_do_not_wait_for_each_other_on_one_object(pub_sub):
    pub, sub = pub_sub
    errors = []
    started = threading.Event()

    def waiter():
        started.set()
        sub.recv()

    t = threading.Thread(target=waiter, daemon=True)
    t.start()
    started.wait()
    wait_until(lambda: blocked_in(sub, lambda s: s.lag))
    for _ in range(100):
        try:
            sub.try_recv_into(bytearray(8))
        except RuntimeError as e:
            errors.append(e)
    assert len(errors) == 100
    pub.publish(b"done")
    t.join(30)
    assert not t.is_alive()
