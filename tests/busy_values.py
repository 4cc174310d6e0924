"""Python code that runs long enough for the interpreter to run a pending call in it, and values whose readers run it."""
import datetime
import uuid


def busy():
    """Python code long enough for the interpreter to run a pending call in it."""
    for _ in range(20000):
        pass


class BusyZone(datetime.tzinfo):
    """A time zone whose offset runs Python code for a while."""

    def utcoffset(self, dt):
        busy()
        return datetime.timedelta(hours=2)


class BusyId(uuid.UUID):
    """A UUID whose bytes_le runs Python code for a while."""

    @property
    def bytes_le(self):
        busy()
        return uuid.UUID(int=self.int).bytes_le
