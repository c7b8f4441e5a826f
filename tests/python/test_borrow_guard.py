"""The shared pieces of the Python edge that every stateful class uses, seen through
_quarvel_testing's BorrowProbe: the exclusive borrow (a method holds the object for its whole
run; a second method meanwhile gets "Already borrowed", a getter or the representation
"Already mutably borrowed"; nothing waits), a class with a constructor, and a module
exception type made once."""

import inspect
import threading

import pytest


@pytest.fixture
def probe(testing_module):
    return testing_module.BorrowProbe(5)


def borrow_error(call):
    with pytest.raises(RuntimeError) as info:
        call()
    assert type(info.value) is RuntimeError
    return str(info.value)


def test_a_changing_call_holds_the_object_exclusively(probe):
    seen = {}

    def inside():
        seen["hold"] = borrow_error(lambda: probe.hold(lambda: None))
        seen["peek"] = borrow_error(lambda: probe.peek(lambda: None))
        seen["value"] = borrow_error(lambda: probe.value)
        seen["repr"] = borrow_error(lambda: repr(probe))
        return "done"

    assert probe.hold(inside) == "done"
    assert seen == {"hold": "Already borrowed", "peek": "Already mutably borrowed",
                    "value": "Already mutably borrowed", "repr": "Already mutably borrowed"}
    # Given back on return, and when the call raises.
    assert probe.value == 6 and repr(probe) == "BorrowProbe(value=6)"
    with pytest.raises(KeyError):
        probe.hold(lambda: {}["x"])
    assert probe.value == 7


def test_shared_borrows_stack_and_block_only_changes(probe):
    seen = []

    def inner():
        seen.append((probe.value, repr(probe)))
        seen.append(borrow_error(lambda: probe.hold(lambda: None)))

    probe.peek(lambda: probe.peek(inner))
    assert seen == [(5, "BorrowProbe(value=5)"), "Already borrowed"]
    assert probe.hold(lambda: 1) == 1 and probe.value == 6


def test_the_borrow_outlives_the_released_interpreter_lock(testing_module):
    """A thread that calls while another holds the object with the lock released fails at
    once instead of waiting."""
    probe = testing_module.BorrowProbe(0)
    entered, leave = threading.Event(), threading.Event()
    results = {}

    def holder():
        probe.released(lambda: (entered.set(), leave.wait(30)))

    t = threading.Thread(target=holder)
    t.start()
    entered.wait(30)
    results["hold"] = borrow_error(lambda: probe.released(lambda: None))
    results["value"] = borrow_error(lambda: probe.value)
    leave.set()
    t.join()
    assert results == {"hold": "Already borrowed", "value": "Already mutably borrowed"}
    assert probe.value == 1


def test_a_class_with_a_constructor(testing_module):
    cls = testing_module.BorrowProbe
    assert str(inspect.signature(cls)) == "(value)"
    assert cls.__doc__ == "A counter that serves one changing call at a time."
    assert cls(value=3).value == 3
    with pytest.raises(TypeError, match="argument 'value'"):
        cls("3")
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls.extra = 1
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(testing_module.ProbeError, match="^value must not be negative$"):
        cls(-1)


def test_module_exception_types(testing_module):
    error = testing_module.ProbeError
    assert error.__module__ == "quarvel_testing" and error.__name__ == "ProbeError"
    assert error.__mro__[1] is ValueError and error.__doc__ == "A probe failed."
