"""The Kronecker evidence path from Python: its five exception types."""

import importlib.util

import pytest

EXCEPTIONS = [
    ("KroneckerContractError", ValueError, "A terminal grouped-evidence API or data contract violation."),
    ("KroneckerResourceError", RuntimeError, "A bounded grouped-evidence allocation or resource failure."),
    ("KroneckerPublicationError", RuntimeError, "A grouped-evidence storage or publication failure that may be retried."),
    ("KroneckerConflictError", RuntimeError, "A terminal immutable grouped-evidence publication conflict."),
    ("KroneckerStateError", RuntimeError, "An operation was attempted on a terminal grouped-evidence builder."),
]


def test_exceptions_are_module_types_with_fixed_documentation(native):
    names = [name for name in vars(native) if name.startswith("Kronecker") and name.endswith("Error")]
    assert names == [name for name, _, _ in EXCEPTIONS]
    for name, base, doc in EXCEPTIONS:
        cls = getattr(native, name)
        assert cls.__module__ == "quarvel._quarvel" and cls.__name__ == name and cls.__qualname__ == name
        assert cls.__mro__[1] is base and cls.__doc__ == doc
        assert issubclass(cls, ValueError) == (base is ValueError)
        assert "__dict__" not in vars(cls) or cls.__dict__["__dict__"] is not None
        error = cls("text")
        assert error.args == ("text",) and str(error) == "text"


def test_exception_types_are_made_once_per_process(native):
    spec = importlib.util.spec_from_file_location("quarvel._quarvel", native.__file__)
    again = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(again)
    for name, _, _ in EXCEPTIONS:
        assert getattr(again, name) is getattr(native, name)
