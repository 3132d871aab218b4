"""The check behind the suites' error tables: the exception's type, its exact message (None:
any) and the argument note that conversion failures carry (None: no note at all)."""
import pytest


def check_raises(call, exc, message, note):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message
    if note is not None:
        assert info.value.__notes__ == [f"while processing '{note}'"]
    else:
        assert getattr(info.value, "__notes__", None) is None
