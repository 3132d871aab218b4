"""Re-entrancy without thread timing: an argument whose conversion calls back into the object
whose method is converting it, so access flags and array holds can be shown deterministically."""


class Reenter:
    """A number whose `__index__` or `__float__` first runs `action`. `seen` is what the action
    returned, or the exception it raised; `text` is "ok" or that exception's message."""

    def __init__(self, value, action):
        self.value, self.action, self.seen = value, action, None

    def _run(self):
        try:
            self.seen = self.action()
        except BaseException as e:  # noqa: BLE001 - the point is to see what was raised
            self.seen = e

    @property
    def text(self):
        return str(self.seen) if isinstance(self.seen, BaseException) else "ok"

    def __index__(self):
        self._run()
        return int(self.value)

    def __float__(self):
        self._run()
        return float(self.value)
