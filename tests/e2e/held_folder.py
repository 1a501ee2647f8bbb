"""A folder that stops answering as a whole, as a network home folder, a
stalled USB stick or a FUSE folder whose server stalls does: a FUSE
passthrough file system over a real folder whose requests the test holds
(each waits until released), fails (with an errno) or lets through, by
kind. Every request of a kind waits, a `stat` or an `open` as much as a
`write`, and the kernel's own locks do the rest: a file's rename waits
while its sync is held, every new name in the folder while the folder's
sync is.

The file system runs in a process of its own (this file, run by
/usr/bin/python3, with Debian's python3-fusepy); the test talks to it by
its standard input, one command a line, each answered on its standard
output. A held request whose caller is being killed or is exiting (the
closes of its files at its exit included) is answered EINTR without being
done, as the kernel ends the killable waits of a network file system: a
process that exits is not held by the folder (as held_disk.py lifts its
hold at the exit). Its end (its standard input closed, by close() or by the
test process's end) lets every held request go on, unmounts the folder and
exits."""
import ctypes
import errno
import os
import select
import signal
import subprocess
import sys
import threading
import time

try:
    from private_network import Unavailable
except ImportError:  # the file system's own process does not need it
    Unavailable = RuntimeError

# Requests by kind; "all" is every kind.
KINDS = {
    "getattr": "stat", "access": "stat", "statfs": "stat", "readlink": "stat",
    "open": "open", "create": "open", "opendir": "open", "mknod": "open",
    "read": "read", "readdir": "read",
    "write": "write", "truncate": "write",
    "fsync": "fsync", "fsyncdir": "fsyncdir",
    "rename": "name", "link": "name", "symlink": "name", "unlink": "name", "mkdir": "name", "rmdir": "name",
    "chmod": "attr", "chown": "attr", "utimens": "attr",
    "flush": "close", "release": "close", "releasedir": "close",
}
ALL_KINDS = sorted(set(KINDS.values()))

# Every wait of the test on the file system's process.
ANSWER_WITHIN_S = 10
# How often a held request looks whether its caller is being killed.
KILL_POLL_S = 0.05
SIGKILL_BIT = 1 << (signal.SIGKILL - 1)
PF_EXITING = 0x4
# The file system's exit status where this machine cannot mount it (no
# python3-fusepy, no FUSE in the kernel): the test is then not run.
CANNOT_MOUNT = 3


def _kinds(words):
    kinds = set()
    for word in words.split(","):
        if word == "all":
            kinds.update(ALL_KINDS)
        elif word in ALL_KINDS:
            kinds.add(word)
        else:
            raise ValueError(f"no kind {word!r}")
    return kinds


class HeldFolder:
    """The file system mounted on `mountpoint` over `backing` (both made
    when missing) until close(); raises Unavailable where FUSE cannot be
    used (no /dev/fuse, not root, no python3-fusepy)."""

    def __init__(self, backing, mountpoint):
        if os.geteuid() != 0:
            raise Unavailable("mounting a FUSE folder here needs root")
        if not os.path.exists("/dev/fuse"):
            raise Unavailable("/dev/fuse is missing")
        os.makedirs(backing, exist_ok=True)
        os.makedirs(mountpoint, exist_ok=True)
        self.backing = backing
        self.mountpoint = mountpoint
        self._errors = open(os.path.join(os.path.dirname(os.path.abspath(backing)), "held_folder.log"), "w+b")
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.abspath(__file__), backing, mountpoint],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._errors)
        self._buffer = b""
        self._connection = None
        try:
            ready = self._line()
        except AssertionError:
            ready = ""
        if ready != "ready":
            self.close()
            status = self.proc.returncode
            self._errors.seek(0)
            said = self._errors.read().decode(errors="replace").strip()[-2000:]
            if status == CANNOT_MOUNT:
                raise Unavailable("the FUSE folder cannot be mounted here: " + said)
            raise AssertionError(f"the FUSE folder's process ended with status {status}: {said}")
        # The kernel's name of the connection, to abort it should the
        # process not end.
        self._connection = os.minor(os.stat(mountpoint).st_dev)

    def _line(self, timeout=ANSWER_WITHIN_S):
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise AssertionError(f"the FUSE folder did not answer within {timeout} s")
            chunk = os.read(fd, 4096)
            if not chunk:
                raise AssertionError("the FUSE folder's process ended")
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return line.decode()

    def _ask(self, command):
        self.proc.stdin.write((command + "\n").encode())
        self.proc.stdin.flush()
        answer = self._line()
        if not answer.startswith("ok"):
            raise AssertionError(f"{command}: {answer}")
        return answer[2:].strip()

    def hold(self, kinds="all"):
        """Requests of `kinds` ("all", or kinds of KINDS joined by commas)
        wait from now until released."""
        self._ask(f"hold {kinds}")

    def fail(self, kinds, error):
        """Requests of `kinds` are answered with `error` (an errno) from now."""
        self._ask(f"fail {kinds} {error}")

    def release(self):
        """Every request goes on, the held ones at once."""
        self._ask("release")

    def held(self):
        """(how many requests wait now, how many have waited in all)."""
        waiting, total = self._ask("held").split()
        return int(waiting), int(total)

    def close(self):
        """Releases every held request, unmounts and ends the process, each
        within a bound; whatever did not end is aborted and killed."""
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(ANSWER_WITHIN_S)
            except subprocess.TimeoutExpired:
                # Files still open on the folder keep the connection up: end it.
                if self._connection is not None:
                    try:
                        with open(f"/sys/fs/fuse/connections/{self._connection}/abort", "w") as f:
                            f.write("1")
                    except OSError:
                        pass
                self.proc.kill()
                self.proc.wait(ANSWER_WITHIN_S)
        with open("/proc/self/mounts") as f:
            mounted = any(line.split()[1] == self.mountpoint for line in f if len(line.split()) > 1)
        if mounted:
            subprocess.run(["umount", "-l", self.mountpoint], capture_output=True, timeout=ANSWER_WITHIN_S)
        self._errors.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# The file system's own process.

class Gate:
    """What each kind of request meets: through (absent), held or an errno."""

    def __init__(self):
        self.cond = threading.Condition()
        self.rules = {}
        self.waiting = 0
        self.held_in_all = 0

    def command(self, line):
        words = line.split()
        with self.cond:
            if words[0] == "hold" and len(words) == 2:
                self.rules.update(dict.fromkeys(_kinds(words[1]), "hold"))
            elif words[0] == "fail" and len(words) == 3:
                self.rules.update(dict.fromkeys(_kinds(words[1]), int(words[2])))
            elif words == ["release"]:
                self.rules.clear()
            elif words == ["held"]:
                return f"{self.waiting} {self.held_in_all}"
            else:
                raise ValueError(f"no command {line!r}")
            self.cond.notify_all()
        return ""

    def enter(self, op, caller):
        kind = KINDS.get(op)
        if kind is None:
            return
        with self.cond:
            if self.rules.get(kind) == "hold":
                self.waiting += 1
                self.held_in_all += 1
                try:
                    while self.rules.get(kind) == "hold":
                        if _being_killed(caller):
                            raise _fuse_error(errno.EINTR)
                        self.cond.wait(KILL_POLL_S)
                finally:
                    self.waiting -= 1
            rule = self.rules.get(kind)
        if isinstance(rule, int):
            raise _fuse_error(rule)

    def release_all(self):
        with self.cond:
            self.rules.clear()
            self.cond.notify_all()


def _being_killed(tid):
    """The calling thread is gone, exiting (its process's own closes at its
    exit) or has SIGKILL pending (its process exits or was killed)."""
    try:
        with open(f"/proc/{tid}/stat") as f:
            if int(f.read().rsplit(")", 1)[1].split()[6]) & PF_EXITING:
                return True
        with open(f"/proc/{tid}/status") as f:
            for line in f:
                if line.startswith(("SigPnd:", "ShdPnd:")) and int(line.split()[1], 16) & SIGKILL_BIT:
                    return True
    except (OSError, ValueError, IndexError):
        return True
    return False


def _fuse_error(code):
    from fusepy import FuseOSError
    return FuseOSError(code)


def _passthrough(gate, root):
    from fusepy import FuseOSError, Operations, fuse_get_context

    class Passthrough(Operations):
        use_ns = True

        def __call__(self, op, *args):
            gate.enter(op, fuse_get_context()[2])
            if not hasattr(self, op):
                raise FuseOSError(errno.EFAULT)
            try:
                return getattr(self, op)(*args)
            except OSError as e:
                raise FuseOSError(e.errno)

        mounted = False

        def init(self, path):
            type(self).mounted = True
            print("ready", flush=True)

        def _full(self, path):
            return os.path.join(root, path.lstrip("/"))

        def access(self, path, mode):
            if not os.access(self._full(path), mode):
                raise FuseOSError(errno.EACCES)

        def getattr(self, path, fh=None):
            st = os.fstat(fh) if fh is not None else os.lstat(self._full(path))
            return {"st_mode": st.st_mode, "st_nlink": st.st_nlink, "st_uid": st.st_uid, "st_gid": st.st_gid,
                    "st_size": st.st_size, "st_blocks": st.st_blocks, "st_atime": st.st_atime_ns,
                    "st_mtime": st.st_mtime_ns, "st_ctime": st.st_ctime_ns}

        def statfs(self, path):
            sv = os.statvfs(self._full(path))
            return {k: getattr(sv, k) for k in ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail",
                                                "f_ffree", "f_files", "f_flag", "f_frsize", "f_namemax")}

        def readlink(self, path):
            return os.readlink(self._full(path))

        def open(self, path, flags):
            return os.open(self._full(path), flags & ~(os.O_CREAT | os.O_EXCL | os.O_APPEND | os.O_NOCTTY))

        def create(self, path, mode, fi=None):
            return os.open(self._full(path), os.O_RDWR | os.O_CREAT | os.O_EXCL, mode)

        def opendir(self, path):
            return 0

        def mknod(self, path, mode, dev):
            os.mknod(self._full(path), mode, dev)

        def read(self, path, size, offset, fh):
            return os.pread(fh, size, offset)

        def readdir(self, path, fh):
            return [".", ".."] + os.listdir(self._full(path))

        def write(self, path, data, offset, fh):
            return os.pwrite(fh, data, offset)

        def truncate(self, path, length, fh=None):
            if fh is not None:
                os.ftruncate(fh, length)
            else:
                os.truncate(self._full(path), length)

        def fsync(self, path, datasync, fh):
            (os.fdatasync if datasync else os.fsync)(fh)

        def fsyncdir(self, path, datasync, fh):
            fd = os.open(self._full(path), os.O_RDONLY | os.O_DIRECTORY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)

        def rename(self, old, new):
            os.rename(self._full(old), self._full(new))

        def link(self, target, source):
            os.link(self._full(source), self._full(target))

        def symlink(self, target, source):
            os.symlink(source, self._full(target))

        def unlink(self, path):
            os.unlink(self._full(path))

        def mkdir(self, path, mode):
            os.mkdir(self._full(path), mode)

        def rmdir(self, path):
            os.rmdir(self._full(path))

        def chmod(self, path, mode):
            os.chmod(self._full(path), mode)

        def chown(self, path, uid, gid):
            os.chown(self._full(path), uid, gid)

        def utimens(self, path, times=None):
            os.utime(self._full(path), ns=times) if times else os.utime(self._full(path))

        def flush(self, path, fh):
            return 0

        def release(self, path, fh):
            os.close(fh)

        def releasedir(self, path, fh):
            return 0

    return Passthrough()


def _serve_commands(gate, mountpoint):
    """Commands from standard input until it ends; then every held request
    goes on and the folder is unmounted, which ends the file system."""
    for line in sys.stdin:
        try:
            answer = "ok " + gate.command(line.strip())
        except (ValueError, IndexError) as e:
            answer = f"error {e}"
        print(answer.rstrip(), flush=True)
    gate.release_all()
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.umount2(mountpoint.encode(), 2) != 0:  # MNT_DETACH
        print(f"umount {mountpoint}: {os.strerror(ctypes.get_errno())}", file=sys.stderr, flush=True)
        os._exit(1)


def main(backing, mountpoint):
    try:
        from fusepy import FUSE
    except ImportError as e:
        print(f"python3-fusepy: {e}", file=sys.stderr)
        sys.exit(CANNOT_MOUNT)
    gate = Gate()
    threading.Thread(target=_serve_commands, args=(gate, mountpoint), daemon=True).start()
    operations = _passthrough(gate, os.path.abspath(backing))
    try:
        # No caching of names or attributes: every stat reaches the folder.
        FUSE(operations, mountpoint, foreground=True, nothreads=False, attr_timeout=0, entry_timeout=0,
             negative_timeout=0, big_writes=True, fsname="held_folder")
    except (OSError, RuntimeError) as e:
        if not operations.mounted:
            print(f"mount {mountpoint}: {e}", file=sys.stderr)
            sys.exit(CANNOT_MOUNT)
        raise


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
