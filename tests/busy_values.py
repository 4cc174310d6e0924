"""Python code that runs long enough for the interpreter to run a pending call in it, values whose readers run it, and threads waited for to their OS thread's end."""
import datetime
import os
import threading
import time
import uuid


def busy():
    """Python code long enough for the interpreter to run a pending call in it."""
    for _ in range(20000):
        pass


def join_to_the_end(thread):
    """Joins `thread` and waits for its OS thread to end: a join returns as the thread's thread
    state goes, before the C library has ended the OS thread."""
    thread.join()
    while os.path.exists("/proc/self/task/%d" % thread.native_id):
        time.sleep(0.001)


def in_thread(work, *args):
    """Runs work(*args) on a new thread, and returns once its OS thread has ended."""
    t = threading.Thread(target=work, args=args)
    t.start()
    join_to_the_end(t)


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
