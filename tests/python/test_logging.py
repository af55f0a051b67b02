"""init_logging: once per process, the filter choice, lines on standard error.
Each case runs in a child interpreter, since installation is process-wide."""

import os

import pytest

from helpers import PYTHON_DIR

CHILD = r"""
import sys
sys.path.insert(0, sys.argv[1])
from serin import _serin
base = sys.argv[2]
calls = eval(sys.argv[3])
results = []
for args in calls:
    try:
        results.append(_serin.init_logging(*args))
    except TypeError as e:
        results.append("TypeError: " + str(e))
bus = _serin._NativeBus("b", base_dir=base, wal_enabled=False)
bus.publish("t", b"x")
print(results)
"""


def run(children, tmp_base, calls, env=None):
    environ = {k: v for k, v in os.environ.items() if k != "SERIN_LOG"}
    environ.update(env or {})
    result = children.run(CHILD, PYTHON_DIR, tmp_base, repr(calls), env=environ)
    assert result.returncode == 0, result.stderr
    return eval(result.stdout), result.stderr.splitlines()


def created_lines(lines):
    return [line for line in lines if "serin::publisher: publisher created" in line]


def test_first_call_installs_and_the_publisher_event_is_written(children, tmp_base):
    results, lines = run(children, tmp_base, [(), ("debug",)])
    assert results == [True, False]
    (line,) = created_lines(lines)
    assert "  INFO serin::publisher: publisher created topic=\"t\"" in line
    assert "wal_enabled=false backpressure=Error" in line
    assert "\x1b" not in line


def test_not_a_text_is_refused_before_anything_is_attempted(children, tmp_base):
    results, lines = run(children, tmp_base, [(5,), ()])
    assert results[0].startswith("TypeError: argument 'level': ")
    assert results[1] is True
    assert len(created_lines(lines)) == 1


@pytest.mark.parametrize(
    "env, level, shown",
    [
        ({"SERIN_LOG": "serin=warn"}, "debug", False),
        ({"SERIN_LOG": "serin=[bad"}, "info", True),
        ({"SERIN_LOG": "serin=nonsense"}, "off", False),
        ({"SERIN_LOG": "serin=nonsense"}, "serin=nonsense", True),
        ({}, "", False),
        ({"SERIN_LOG": ""}, "info", False),
    ],
)
def test_filter_choice(children, tmp_base, env, level, shown):
    results, lines = run(children, tmp_base, [(level,)], env)
    assert results == [True]
    assert bool(created_lines(lines)) is shown
    assert not [line for line in lines if "SERIN_LOG" in line]


def test_keyword_and_none(children, tmp_base):
    results, _ = run(children, tmp_base, [(None,), ()])
    assert results == [True, False]
