"""The type stubs and the docstrings describe what is there."""
import ast
import inspect
import os

import vrk_tebu
from vrk_tebu import _core

STUB = os.path.join(os.path.dirname(vrk_tebu.__file__), "_core.pyi")


def stub_names():
    tree = ast.parse(open(STUB).read())
    names, classes = set(), {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            names.add(node.name)
            classes[node.name] = {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
    return names, classes


def test_stub_matches_the_extension():
    names, classes = stub_names()
    public = {n for n in dir(_core) if not n.startswith("_")}
    assert names == public
    for cls, methods in classes.items():
        assert methods - {"__init__"} == {n for n in dir(getattr(_core, cls)) if not n.startswith("_")}
    assert os.path.exists(os.path.join(os.path.dirname(vrk_tebu.__file__), "py.typed"))


def test_every_public_name_has_help():
    for name in vrk_tebu.__all__:
        obj = getattr(vrk_tebu, name)
        if inspect.isclass(obj) or callable(obj) or inspect.ismodule(obj):
            assert obj.__doc__ and len(obj.__doc__) > 40, name
    for cls in (vrk_tebu.Compressor, vrk_tebu.Decompressor, vrk_tebu.VrkFile):
        for name, member in vars(cls).items():
            if not name.startswith("_") and callable(member):
                assert member.__doc__, f"{cls.__name__}.{name}"
    # Each compiled function's docstring starts with its signature.
    assert vrk_tebu.decompress.__doc__.startswith("decompress(data, *, max_output_size=None")
