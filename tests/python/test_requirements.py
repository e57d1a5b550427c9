"""conftest.require: a missing machine feature skips the test, or fails it under TRV_REQUIRE_ALL."""
import pytest

from conftest import require


@pytest.mark.parametrize("value, outcome", [
    (None, pytest.skip.Exception),
    ("", pytest.skip.Exception),
    ("0", pytest.skip.Exception),
    ("1", pytest.fail.Exception),
    ("yes", pytest.fail.Exception),
])
def test_a_missing_requirement_skips_or_fails_with_its_reason(monkeypatch, value, outcome):
    if value is None:
        monkeypatch.delenv("TRV_REQUIRE_ALL", raising=False)
    else:
        monkeypatch.setenv("TRV_REQUIRE_ALL", value)
    require(True, "present")  # a met requirement neither skips nor fails
    with pytest.raises(outcome) as caught:
        require(False, "frobnicator not installed")
    assert type(caught.value) is outcome
    assert caught.value.msg == "frobnicator not installed"
