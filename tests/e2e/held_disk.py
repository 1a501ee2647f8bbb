"""A disk that holds one file's writes: strace, attached to the backend, keeps
the first write(2) into that file waiting in the kernel's entry for as long
as asked (a network home folder that hangs, a USB stick, a disk under heavy
load), every other file and thread untouched. Needs ptrace, as root has."""
import glob
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from private_network import Unavailable


def recording_path(saves_dir, timeout=20, ending=".wav"):
    """The run's WAV recording (or its live file, by `ending`), once it is
    there."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = glob.glob(os.path.join(saves_dir, "streaming_audio_*" + ending))
        if found:
            return found[0]
        time.sleep(0.05)
    raise AssertionError(f"no recording in {saves_dir}")


# A file that hangs as a whole (a network home folder that stops answering,
# a USB stick that stalls its write-back): its writes and its syncs.
WHOLE_FILE_CALLS = ("write", "pwrite64", "writev", "fsync", "fdatasync")

# A folder whose names no longer change: every call that gives a file a name.
RENAME_CALLS = ("rename", "renameat", "renameat2", "link", "linkat")


def wav_bytes_past_header(path):
    """The bytes a WAV file holds past what its header counts (negative when
    it holds less); none when it cannot be read."""
    try:
        with open(path, "rb") as f:
            head = f.read(44)
        return os.path.getsize(path) - 44 - int.from_bytes(head[40:44], "little")
    except OSError:
        return None


RESIDENT_KINDS = {"RssAnon:": "anon", "RssFile:": "file", "RssShmem:": "shmem"}


def resident_kib(pid):
    """The resident memory of a running process by kind, in KiB: "anon" (its
    own heap and stacks), "file" (program and library pages read in as
    they are first used), "shmem" (shared memory: the sound server's pool);
    none once it is gone."""
    kib = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                kind = RESIDENT_KINDS.get(line.split(None, 1)[0] if line.strip() else "")
                if kind:
                    kib[kind] = int(line.split()[1])
    except OSError:
        return None
    return kib if len(kib) == len(RESIDENT_KINDS) else None


class HeldDisk:
    """The next write into `path` (a path or several) by process `pid` held
    `seconds` s, or with `calls` each of those calls into it; lift() ends
    strace (a held call then goes on at once). With `thread`, only the
    threads of that name are traced: strace attached by `-p` stops every
    call of each thread it traces (it cannot filter in the kernel then), and
    on two busy cores a whole traced engine got a third of real-time audio.

    A process that exits ends the kernel's waits of a network or FUSE file
    system (they are killable); strace's delay is not, and would keep the
    exited backend from being reaped. So the hold is lifted once the
    backend's main thread has exited or is in its exit, or once it is
    killed, as the kernel would end it."""

    def __init__(self, pid, path, seconds, calls=None, thread=None):
        if shutil.which("strace") is None:
            raise Unavailable("strace is not installed")
        self._errors = tempfile.TemporaryFile()
        self._lock = threading.Lock()
        paths = [path] if isinstance(path, str) else list(path)
        names = ",".join(calls or ("write",))
        when = "1+" if calls else "1"
        tids = _threads_named(pid, thread) if thread else [pid]
        if not tids:
            raise AssertionError(f"no thread {thread!r} in process {pid}")
        whom = [a for t in tids for a in ("-p", str(t))] if thread else ["-f", "-p", str(pid)]
        self.proc = subprocess.Popen(
            ["strace", "-qq", "-o", "/dev/null", *whom, *[a for p in paths for a in ("-P", p)],
             "-e", f"trace={names}", "-e", f"inject={names}:delay_enter={int(seconds)}s:when={when}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self._errors)
        self._lifted = threading.Event()
        # When the backend's main thread was first seen in its exit or gone:
        # its own end, before strace (starved on a busy machine) lets it be
        # reaped. None until then.
        self.exit_seen_at = None
        # Attached once every thread it traces names it as its tracer.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                self._errors.seek(0)
                error = self._errors.read().decode(errors="replace")
                self._errors.close()
                raise Unavailable("strace cannot attach here: " + error)
            if _tracer(pid, tids if thread else None) == self.proc.pid:
                threading.Thread(target=self._lift_at_exit, args=(pid,), daemon=True).start()
                return
            time.sleep(0.02)
        self.lift()
        raise AssertionError("strace did not attach in 10 s")

    def _lift_at_exit(self, pid):
        while not self._lifted.wait(0.02):
            gone = _main_thread_state(pid) in (None, "Z", "X")
            if self.exit_seen_at is None and (gone or _main_thread_exiting(pid)):
                self.exit_seen_at = time.monotonic()
            # Lifted once the exit has killed the other threads: a call held
            # then is dropped, as the kernel drops a killable wait's. Lifted
            # while exit_group itself is held (strace stops it at its entry),
            # a held write would go on before the exit reached its thread.
            # A main thread that strace has not let into its exit within
            # EXIT_GRACE_S (starved on a busy machine) is let go all the same.
            if gone or _killed(pid) or (
                    self.exit_seen_at is not None and time.monotonic() - self.exit_seen_at > EXIT_GRACE_S):
                self.lift()

    def lift(self):
        self._lifted.set()
        with self._lock:
            # Killed, not asked: strace keeps a delayed write held through a
            # SIGTERM. Its tracees go on at once.
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.wait(timeout=10)
            self._errors.close()


# How long an exit held at its entry may wait for strace before the hold is
# lifted regardless.
EXIT_GRACE_S = 3


def _main_thread_state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def _main_thread_exiting(pid):
    """The main thread is in exit or exit_group (x86-64: 60, 231)."""
    try:
        with open(f"/proc/{pid}/syscall") as f:
            return f.read().split()[0] in ("60", "231")
    except (OSError, IndexError):
        return False


def _killed(pid):
    """SIGKILL waits for the process: a call strace holds would keep it
    from dying, where a real mount's killable wait ends."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("ShdPnd:"):
                    return bool(int(line.split()[1], 16) & (1 << (signal.SIGKILL - 1)))
    except (OSError, ValueError, IndexError):
        pass
    return False


def _threads_named(pid, name):
    """The threads of `pid` whose name is `name`."""
    tids = []
    for comm in glob.glob(f"/proc/{pid}/task/*/comm"):
        try:
            with open(comm) as f:
                if f.read().rstrip("\n") == name:
                    tids.append(int(comm.split("/")[-2]))
        except (OSError, ValueError):
            continue
    return tids


def _tracer(pid, tids=None):
    """The tracer of every thread of `pid` (or of those of `tids`) when they
    share one; else none."""
    tracers = set()
    paths = [f"/proc/{pid}/task/{t}/status" for t in tids] if tids else glob.glob(f"/proc/{pid}/task/*/status")
    for status in paths:
        try:
            with open(status) as f:
                for line in f:
                    if line.startswith("TracerPid:"):
                        tracers.add(int(line.split()[1]))
        except OSError:
            continue
    return tracers.pop() if len(tracers) == 1 else None
