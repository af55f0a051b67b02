"""The README's Python examples run as written and print what it shows
(readme_examples.py), against this build's module; and the runner itself
catches an example that drifted."""

import textwrap

import pytest

import readme_examples
from helpers import PYTHON_DIR, ROOT


@pytest.fixture
def module_on_path(monkeypatch):
    monkeypatch.setenv("PYTHONPATH", str(PYTHON_DIR))


def test_the_readme_examples(module_on_path):
    ran = readme_examples.run_examples(ROOT / "README.md", installed=False)
    files, _ = readme_examples.examples((ROOT / "README.md").read_text())
    assert files and ran


def readme(tmp_path, text):
    path = tmp_path / "README.md"
    path.write_text(textwrap.dedent(text))
    assert readme_examples.blocks(path.read_text())
    return path


GOOD = """
```python
# hello.py: prints two lines
print("hello")
print("from serin")
```

```text
hello
from ...
```
"""


@pytest.mark.parametrize(
    "text, fault",
    [
        (GOOD.replace('print("from serin")', 'print("from elsewhere")\nprint("and more")'), "instead of"),
        (GOOD.replace("print(\"hello\")", "raise SystemExit(3)"), "exit status 3"),
        (GOOD.replace("# hello.py: prints two lines\n", ""), "must begin with '# NAME.py'"),
        (GOOD + "\n```sh\npython missing.py\n```\n", "which no python block defines"),
        (GOOD.replace('print("hello")', "import time; time.sleep(600)"), "still running"),
    ],
    ids=["output drifted", "failing example", "unnamed block", "sh runs an unknown file", "no end"],
)
def test_the_runner_reports_a_drifted_example(tmp_path, monkeypatch, text, fault):
    monkeypatch.setattr(readme_examples, "TIMEOUT", 2)
    with pytest.raises(readme_examples.ExampleError, match=fault):
        readme_examples.run_examples(readme(tmp_path, text), installed=False)


def test_a_sh_block_runs_its_processes_and_its_output_is_checked(tmp_path):
    text = """
        ```python
        # a.py: one of two processes
        import sys
        print("a", sys.argv[1])
        ```

        ```sh
        python a.py 1 &
        wait
        python a.py 2
        ```

        ```text
        a 1
        a 2
        ```
    """
    assert readme_examples.run_examples(readme(tmp_path, text), installed=False) == ["sh: a.py, a.py"]
    with pytest.raises(readme_examples.ExampleError, match="instead of"):
        readme_examples.run_examples(readme(tmp_path, text.replace("a 2\n", "a 3\n")), installed=False)


def test_a_timestamp_matches_any_other():
    line = "2026-12-19T17:23:01.935945Z  INFO serin::publisher: publisher created"
    other = "2031-01-02T03:04:05.000001Z  INFO serin::publisher: publisher created"
    assert readme_examples.matches(line, other)
    assert not readme_examples.matches(line, other.replace("INFO", "WARN"))
