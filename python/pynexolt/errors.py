"""The package's error type."""


class NexoltError(RuntimeError):
    """A call into libpyNexolt failed; ``message`` is the library's own text."""

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message
