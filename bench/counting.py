"""Instruction counts under callgrind, for the instruction-count mode of the benchmarks.

A benchmark in this mode starts itself again under callgrind (child_command) with collection off;
in there, Counter.count runs one call through bench_meter, which collects only during that call
and writes the count as a dump of its own, read back at once. Callgrind switches collection on
and off per thread, so such a count is the calling thread's alone: what another thread runs
meanwhile, one the call starts included, is not in it. What must count every thread (the import
row, the short-thread rows) is counted as whole processes by process_instructions, every thread
collecting from the process's first instruction to its end; where threads hand locks to each
other, as the median of several such processes, each on one CPU (median_process_instructions).
Every counted process gets the same fixed hash seed, so that the same build gives the same counts
run after run. Every one starts only once the machine has room for it (_start_with_room), beside
the counted processes of every run on the machine, this one's and others'.
"""

import contextlib
import fcntl
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

_TOTALS = re.compile(r"^totals:\s+(\d+)", re.M)

# Threads a counted process may have at once (valgrind allows 500 unless told otherwise).
MAX_THREADS = 4500


# What a counted process keeps of the environment. Its size alone moves the stack, and with it
# what some C library functions do, so a variable that changes from shell to shell (PWD, SHLVL,
# OLDPWD, ...) would change the counts; so would a changing hash seed.
_KEPT = ("HOME", "LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "COREHOST_TRACE", "BRIVEX_STAGE")
_KEPT_PREFIXES = ("PYTHON", "NETCORE_WRAPPER_", "BRIVEX_STANDIN_")


def counted_env(env=None):
    env = os.environ if env is None else env
    kept = {k: v for k, v in env.items() if k in _KEPT or k.startswith(_KEPT_PREFIXES)}
    kept["PYTHONHASHSEED"] = "0"
    return kept


def valgrind(out_file, collect_at_start, small_stacks=False):
    program = shutil.which("valgrind")
    if program is None:
        raise SystemExit("valgrind is not installed (bench/run --instructions installs it)")
    # Room for the threads of the rows that keep thousands of them idle. Valgrind fills a stack of
    # its own for every thread (1 MiB unless told otherwise); with small_stacks a quarter of that,
    # so that 4,000 threads take 1 GiB of memory, not 4.
    return [program, "--tool=callgrind", "-q", "--max-threads=%d" % MAX_THREADS, "--callgrind-out-file=" + out_file,
            "--collect-atstart=" + ("yes" if collect_at_start else "no")] + \
        (["--valgrind-stacksize=%d" % (256 * 1024)] if small_stacks else [])


def child_command(folder, script, args):
    """The command that runs script again under callgrind, its measured calls dumped into folder."""
    return valgrind(os.path.join(folder, "cg.out"), False) + [sys.executable, script] + list(args)


def dump_total(path):
    with open(path, "r", encoding="utf-8", errors="replace") as f:
        totals = _TOTALS.search(f.read())
    if totals is None:
        raise SystemExit("callgrind dump %s has no totals line" % path)
    return int(totals.group(1))


# What a counted process of one interpreter's import takes at most, under valgrind.
SMALL_PROCESS = (16, 512 << 20)


def process_instructions(argv, folder, name, env, cwd, own=None, small_stacks=False):
    """Instructions of a whole process, every thread's (argv, run under callgrind from its first
    instruction in the folder cwd, whose entries it may look up as the first on its path). With
    `own`, only those spent in that shared object's code (own_instructions); small_stacks for a
    process that holds thousands of threads."""
    out = os.path.join(folder, name + ".out")
    process = _start_with_room(valgrind(out, True, small_stacks) + list(argv), *SMALL_PROCESS, env=env, cwd=cwd)
    try:
        if process.wait() != 0:
            raise SystemExit("the counted process %r failed (exit %d)" % (argv, process.returncode))
        return dump_total(out) if own is None else own_instructions(out, own)
    finally:
        _end(process)
        if os.path.exists(out):
            os.remove(out)


def quiet_cpus(n):
    """n of the CPUs this process may run on, those that were the least busy over a fifth of a
    second (all it may run on when they are fewer)."""
    def idle_times():
        times = {}
        with open("/proc/stat", encoding="ascii") as f:
            for line in f:
                name, *fields = line.split()
                if name.startswith("cpu") and name[3:].isdigit():
                    times[int(name[3:])] = int(fields[3]) + int(fields[4])  # idle and iowait
        return times
    allowed = os.sched_getaffinity(0)
    before = idle_times()
    time.sleep(0.2)
    after = idle_times()
    ranked = sorted(allowed, key=lambda cpu: before.get(cpu, 0) - after.get(cpu, 0))
    return (ranked * n)[:n]


def _one_cpu(cpu):
    """For a counted process: all its threads on one CPU, where none takes it from the running one
    as it wakes (SCHED_BATCH). Valgrind runs one thread at a time and lets another in while the
    running one is in a system call: on CPUs of their own, a thread woken by a lock's release ran
    there and then or later as the machine's timing had it, and waited for the interpreter's lock
    or not. On one CPU it runs when the one that woke it waits or ends, as the program orders it."""
    def pin():
        os.sched_setaffinity(0, {cpu})
        os.sched_setscheduler(0, os.SCHED_BATCH, os.sched_param(0))
    return pin


# Where the counted processes of every run on the machine are told, each in a file of its own
# ("<pid>.room": its process id, its start time and what it may grow to), and the lock under
# which a run tests for room and starts a process, so that two runs that test at once do not both
# count on the same room. The same folder for every run, whatever temporary folder it was given.
ROOM_FOLDER = "/tmp/brivex-bench-room"


def _started(pid):
    """The start time of process pid (clock ticks after boot), None once it has ended, waited for
    or not (a process that ended stays a zombie until its run waits for it, which that run may do
    only after it has started the others): with the pid it tells a process apart from a later one
    that reuses its number."""
    try:
        with open("/proc/%d/stat" % pid, encoding="ascii", errors="replace") as f:
            fields = f.read().rpartition(")")[2].split()
        return None if fields[0] in ("Z", "X") else int(fields[19])
    except (OSError, IndexError, ValueError):
        return None


def _grown(pid, threads, memory):
    """The threads and memory process pid has now (threads, memory once it has ended)."""
    found = {}
    try:
        with open("/proc/%d/status" % pid, encoding="ascii", errors="replace") as f:
            for line in f:
                key, _, value = line.partition(":")
                found[key] = value.split()
    except OSError:  # it has ended
        return threads, memory
    return int(found.get("Threads", ["0"])[0]), int(found.get("VmRSS", ["0"])[0]) * 1024


def _still_to_grow():
    """What the counted processes of every run may still take beyond what they have: (threads,
    bytes). A file whose process has ended (its run was killed) is removed."""
    more_threads = more_memory = 0
    for name in os.listdir(ROOM_FOLDER):
        if not name.endswith(".room"):
            continue
        path = os.path.join(ROOM_FOLDER, name)
        try:
            with open(path, encoding="ascii") as f:
                pid, start, threads, memory = (int(field) for field in f.read().split())
        except (OSError, ValueError):
            continue  # being written or removed
        if _started(pid) != start:
            with contextlib.suppress(OSError):
                os.remove(path)
            continue
        now_threads, now_memory = _grown(pid, threads, memory)
        more_threads += threads - min(now_threads, threads)
        more_memory += memory - min(now_memory, memory)
    return more_threads, more_memory


def _machine():
    """Process ids in use and the most there may be; memory available and in all (bytes)."""
    with open("/proc/loadavg", encoding="ascii") as f:
        in_use = int(f.read().split()[3].split("/")[1])
    with open("/proc/sys/kernel/pid_max", encoding="ascii") as f:
        pid_max = int(f.read())
    meminfo = {}
    with open("/proc/meminfo", encoding="ascii") as f:
        for line in f:
            key, _, value = line.partition(":")
            meminfo[key] = int(value.split()[0]) * 1024
    return in_use, pid_max, meminfo["MemAvailable"], meminfo["MemTotal"]


def _room(threads, memory):
    """Whether one more counted process of up to `threads` threads and `memory` bytes fits beside
    the counted processes of every run (which may still grow to what they told) and the rest of
    the machine: all of them leave half of its process ids (each thread takes one) and a quarter of
    its memory."""
    in_use, pid_max, available, total = _machine()
    more_threads, more_memory = _still_to_grow()
    return in_use + more_threads + threads <= pid_max // 2 and available - more_memory - memory >= total // 4


def _start_with_room(argv, threads, memory, **popen):
    """Starts argv (subprocess.Popen with `popen`) once the machine has room for its `threads`
    threads and `memory` bytes (_room), waiting as long as it takes, and tells it to every run."""
    _, pid_max, _, total = _machine()
    if threads > pid_max // 2 or memory > total * 3 // 4:
        raise SystemExit("a counted process of %d threads and %d MB does not fit on this machine (%d process ids, "
                         "%d MB of memory)" % (threads, memory >> 20, pid_max, total >> 20))
    os.makedirs(ROOM_FOLDER, mode=0o777, exist_ok=True)
    told = False
    while True:
        lock = os.open(os.path.join(ROOM_FOLDER, "lock"), os.O_RDONLY | os.O_CREAT, 0o666)
        try:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if _room(threads, memory):
                process = subprocess.Popen(argv, **popen)
                path = os.path.join(ROOM_FOLDER, "%d.room" % process.pid)
                with open(path + ".tmp", "w", encoding="ascii") as f:
                    f.write("%d %d %d %d\n" % (process.pid, _started(process.pid) or 0, threads, memory))
                os.replace(path + ".tmp", path)
                return process
        finally:
            os.close(lock)
        if not told:
            print("(waiting for room on the machine for a counted process of %d threads)" % threads, file=sys.stderr,
                  flush=True)
            told = True
        time.sleep(1)


def _end(process):
    """Ends process if it still runs, waits for it, and takes back what it told (_start_with_room)."""
    if process.poll() is None:
        process.kill()
        process.wait()
    with contextlib.suppress(OSError):
        os.remove(os.path.join(ROOM_FOLDER, "%d.room" % process.pid))


def median_process_instructions(argv, folder, env, samples, threads, memory, own=None, small_stacks=False):
    """The median of the counts of `samples` runs of the process argv (process_instruction_samples)."""
    return statistics.median(process_instruction_samples(argv, folder, env, samples, threads, memory, own,
                                                         small_stacks))


def process_instruction_samples(argv, folder, env, samples, threads, memory, own=None, small_stacks=False):
    """The counts of `samples` runs of the process argv (as process_instructions counts one), for a
    process whose threads hand locks to each other: each on a CPU of its own (_one_cpu) and in an
    empty folder of its own, its cwd, at once as far as the machine has room for their `threads`
    threads and `memory` bytes each (_start_with_room, asked before every start), else one after
    another. What remains of the threads' races is a rare count that strays, which a median
    leaves out."""
    # One arena of the C library's allocator for every thread: a thread whose first allocation
    # came before the thread before it had given its arena back made an arena of its own, and
    # every allocation of the threads after it cost otherwise (a process of 1,000 short threads
    # counted 580,000 instructions more or fewer with it).
    env = dict(env, GLIBC_TUNABLES="glibc.malloc.arena_max=1")
    runs = []
    try:
        for index, cpu in enumerate(quiet_cpus(samples)):
            cwd = os.path.join(folder, "sample%d" % index)
            os.mkdir(cwd)
            out = os.path.join(cwd, "process.out")
            runs.append((cwd, out, _start_with_room(valgrind(out, True, small_stacks) + list(argv), threads, memory,
                                                    env=env, cwd=cwd, preexec_fn=_one_cpu(cpu))))
        counts = []
        for _, out, process in runs:
            if process.wait() != 0:
                raise SystemExit("the counted process %r failed (exit %d)" % (argv, process.returncode))
            counts.append(dump_total(out) if own is None else own_instructions(out, own))
        return counts
    finally:
        for cwd, _, process in runs:
            _end(process)
            shutil.rmtree(cwd, ignore_errors=True)


def median_jitter(samples):
    """How far the median of a count's samples may be off by the machine's jitter: its distance
    to the nearer of the other samples, so that one that strays far, which the median leaves out,
    weighs no more (0 for one sample)."""
    ordered = sorted(samples)
    if len(ordered) < 2:
        return 0
    middle = len(ordered) // 2
    if len(ordered) % 2 == 0:
        return (ordered[middle] - ordered[middle - 1]) / 2
    return min(ordered[middle] - ordered[middle - 1], ordered[middle + 1] - ordered[middle])


def same_within(first, second, tolerance, jitter):
    """Whether `first` and `second`, differences of counts, differ by no more than `tolerance` of
    the second once what the counts' jitter may move their difference by, `jitter`, is taken off."""
    return max(abs(first - second) - jitter, 0) <= tolerance * abs(second)


def own_instructions(path, module_file):
    """The instructions of a dump spent in the code of one shared object (module_file): what an
    extension module does itself, without the interpreter, the C library or the stand-in it calls.
    module_file may also be a tuple of shared objects, whose instructions are summed."""
    files = (module_file,) if isinstance(module_file, str) else module_file
    wanted = {os.path.realpath(f) for f in files}
    names = {}
    is_wanted = {}
    own = 0
    mine = False
    after_call = False
    with open(path, "r", encoding="utf-8", errors="replace") as f:
        for line in f:
            head = line[:1]
            if head.isdigit() or head in "+-*":
                # A cost line; the one after a calls= line is the call's inclusive cost.
                if after_call:
                    after_call = False
                elif mine:
                    fields = line.split()
                    if len(fields) >= 2:
                        own += int(fields[1])
                continue
            key, _, rest = line.partition("=")
            if key == "calls":
                after_call = True
            elif key in ("ob", "cob"):
                # Names are compressed: "(id) name" the first time, "(id)" after.
                rest = rest.strip()
                if rest.startswith("("):
                    ident, _, name = rest[1:].partition(")")
                    name = name.strip()
                    if name:
                        names[ident] = name
                    rest = names.get(ident, "")
                if key == "ob":
                    if rest not in is_wanted:
                        is_wanted[rest] = os.path.realpath(rest) in wanted
                    mine = is_wanted[rest]
    return own


class Counter:
    """In the child: the instructions of one call, and of n passes of a loop less its fixed cost.

    The dumps are read into buffers made once: what is allocated between two measurements must
    not depend on what a dump holds (its process id, its folder), or the next measurement would
    find memory laid out otherwise and could count otherwise."""

    _PART = 4096  # the label is in the dump's first lines, the totals in its last one

    def __init__(self, folder):
        import bench_meter
        if not bench_meter.active():
            raise SystemExit("the instruction-count child must run under callgrind")
        self._run = bench_meter.run
        self._folder = folder
        self._dumps = 0
        self._head = bytearray(self._PART)
        self._tail = bytearray(self._PART)

    def count(self, fn, *args, own=None):
        """Instructions of fn(*args) in the calling thread; nothing else the process does is
        counted. With `own` (a shared object's path, or a tuple of them), only the instructions
        spent in that code."""
        self._dumps += 1
        label = "measure %06d" % self._dumps
        self._run(label, fn, *args)
        path = os.path.join(self._folder, "cg.out.%d" % self._dumps)
        if own is not None:
            try:
                return own_instructions(path, own)
            finally:
                os.remove(path)
        fd = os.open(path, os.O_RDONLY)
        try:
            head = os.readv(fd, [self._head])
            os.lseek(fd, max(0, os.fstat(fd).st_size - self._PART), os.SEEK_SET)
            tail = os.readv(fd, [self._tail])
        finally:
            os.close(fd)
            os.remove(path)
        if self._head.find(b"\ndesc: Trigger: Client Request: " + label.encode() + b"\n", 0, head) < 0:
            raise SystemExit("callgrind dump %s is not the one of %r" % (path, label))
        start = self._tail.rfind(b"\ntotals: ", 0, tail)
        end = self._tail.find(b"\n", start + 1, tail)
        if start < 0 or end < 0:
            raise SystemExit("callgrind dump %s has no totals line" % path)
        return int(self._tail[start + 9:end])

    def per_pass(self, loop, args, passes, own=None):
        """Instructions of one pass of loop(n, *args): the count of n2 passes less that of n1, so
        that calling the loop, and whatever it does once, cancels out. passes = (warm-up, n1, n2);
        the warm-up lets the interpreter specialise the loop's code before anything is counted."""
        warm, n1, n2 = passes
        loop(warm, *args)
        first = self.count(loop, n1, *args, own=own)
        return (self.count(loop, n2, *args, own=own) - first) / (n2 - n1)
