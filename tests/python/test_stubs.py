"""The type stubs against the module: every public name of serin._serin and
serin is in the stubs and every name of the stubs in the module; each
function's parameters (names, kinds, defaults) are those of its text
signature; the classes and exceptions have the same bases; every parameter
and result is annotated."""

import ast
import inspect
from pathlib import Path

import pytest

import serin
from serin import _serin

STUBS = Path(__file__).resolve().parents[2] / "python" / "serin"
# The special methods that are part of a class's interface; the rest come
# from object and are not declared.
INTERFACE_DUNDERS = {"__init__", "__enter__", "__exit__", "__iter__", "__next__"}


def parse(name):
    return ast.parse((STUBS / name).read_text(), filename=name)


def stub_all(tree):
    for node in tree.body:
        if isinstance(node, ast.Assign) and [t.id for t in node.targets if isinstance(t, ast.Name)] == ["__all__"]:
            return ast.literal_eval(node.value)
    raise AssertionError("the stub has no __all__")


def stub_definitions(tree):
    return {node.name: node for node in tree.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}


def stub_parameters(fn):
    """(name, kind, default) of a stub function's parameters, self left out."""
    a = fn.args
    assert not a.posonlyargs and a.vararg is None and a.kwarg is None, fn.name
    positional = a.args[1:] if a.args and a.args[0].arg in ("self", "cls") else a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + a.defaults
    out = [(p.arg, "positional or keyword", d) for p, d in zip(positional, defaults)]
    out += [(p.arg, "keyword-only", d) for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    return [(n, k, inspect.Parameter.empty if d is None else ast.literal_eval(d)) for n, k, d in out]


def runtime_parameters(obj):
    kinds = {inspect.Parameter.POSITIONAL_OR_KEYWORD: "positional or keyword",
             inspect.Parameter.KEYWORD_ONLY: "keyword-only"}
    params = list(inspect.signature(obj).parameters.values())
    if params and params[0].name == "self":
        params = params[1:]
    return [(p.name, kinds.get(p.kind, str(p.kind)), p.default) for p in params]


def class_members(cls):
    """Public methods and properties of a native class, by name."""
    return {name: value for name, value in vars(cls).items()
            if not name.startswith("__") or name in INTERFACE_DUNDERS}


def stub_members(node):
    members = {}
    for item in node.body:
        if isinstance(item, ast.FunctionDef):
            is_property = any(isinstance(d, ast.Name) and d.id == "property" for d in item.decorator_list)
            members[item.name] = ("property" if is_property else "method", item)
    return members


MODULE_STUB = parse("_serin.pyi")
MODULE_DEFS = stub_definitions(MODULE_STUB)
CLASSES = ["_NativeBus", "TopicPublisher", "Subscription", "TopicStats", "WalStats"]


def test_the_stub_names_exactly_the_module_names():
    assert stub_all(MODULE_STUB) == _serin.__all__
    assert set(MODULE_DEFS) == set(_serin.__all__)


@pytest.mark.parametrize("name", [n for n in _serin.__all__ if isinstance(getattr(_serin, n), type)])
def test_bases(name):
    node = MODULE_DEFS[name]
    assert isinstance(node, ast.ClassDef)
    stub_bases = [b.id for b in node.bases]
    assert stub_bases == [b.__name__ for b in getattr(_serin, name).__bases__ if b is not object]


@pytest.mark.parametrize("name", CLASSES)
def test_class_members_and_their_parameters(name):
    cls = getattr(_serin, name)
    runtime = class_members(cls)
    stub = stub_members(MODULE_DEFS[name])
    if name == "_NativeBus":
        # The constructor's signature is the class's text signature.
        runtime["__init__"] = cls
    assert set(stub) == set(runtime), f"{name}: stub {sorted(stub)}, module {sorted(runtime)}"
    for member, (kind, fn) in stub.items():
        value = runtime[member]
        if kind == "property":
            assert inspect.isdatadescriptor(value), f"{name}.{member} is not an attribute of the module"
            continue
        if member in ("__iter__", "__next__"):
            # Type slots carry no text signature; they take self alone.
            assert stub_parameters(fn) == [], f"{name}.{member}"
            continue
        assert stub_parameters(fn) == runtime_parameters(value), f"{name}.{member}"


def test_init_logging():
    assert stub_parameters(MODULE_DEFS["init_logging"]) == runtime_parameters(_serin.init_logging)


def test_every_parameter_and_result_is_annotated():
    for node in ast.walk(MODULE_STUB):
        if isinstance(node, ast.FunctionDef):
            args = node.args.args[1:] if node.args.args and node.args.args[0].arg == "self" else node.args.args
            missing = [a.arg for a in args + node.args.kwonlyargs if a.annotation is None]
            assert not missing, f"{node.name}: {missing} without a type"
            assert node.returns is not None, f"{node.name} without a result type"


def test_the_package_stub():
    # serin re-exports the module's names and __all__; its stub says so in
    # the forms that type checkers follow.
    tree = parse("__init__.pyi")
    star = [n for n in tree.body if isinstance(n, ast.ImportFrom) and n.module == "serin._serin"
            and [a.name for a in n.names] == ["*"]]
    extends = [n for n in tree.body if isinstance(n, ast.AugAssign) and isinstance(n.target, ast.Name)
               and n.target.id == "__all__" and ast.unparse(n.value) == "_serin.__all__"]
    assert star and extends
    assert serin.__all__ == _serin.__all__
    declared = {n.target.id for n in tree.body if isinstance(n, ast.AnnAssign)}
    assert declared == {"__version__", "__all__"} and isinstance(serin.__version__, str)
    assert (STUBS / "py.typed").exists()
