#!/usr/bin/python3
"""A launcher that hands the program it runs an unusual inheritance, as a
shell, a sandbox or a desktop environment may: signals blocked or ignored, a
file-size limit, a file-creation mask, and files already under the names
the program will make (an earlier run's with the same process id). It
becomes the program (exec), so the process id is the program's own.

Usage: inherit_launcher.py [--block SIG]... [--ignore SIG]... [--fsize BYTES] [--cwd DIR]
                           [--umask OCTAL] [--user NAME]
                           [--take-names FOLDER:PREFIX:SUFFIX:SECONDS]... -- PROGRAM ARGS...
--take-names makes FOLDER/PREFIX<time>_<pid>SUFFIX for each second from now
on, holding "an earlier run's file". --user runs the program as that user
(from root: root passes every permission check a user meets)."""
import argparse
import os
import pwd
import resource
import signal
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--block", action="append", default=[])
    parser.add_argument("--ignore", action="append", default=[])
    parser.add_argument("--fsize", type=int)
    parser.add_argument("--take-names", action="append", default=[])
    parser.add_argument("--cwd")
    parser.add_argument("--umask")
    parser.add_argument("--user")
    parser.add_argument("argv", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    argv = args.argv[1:] if args.argv[:1] == ["--"] else args.argv
    for spec in args.take_names:
        folder, prefix, suffix, seconds = spec.rsplit(":", 3)
        os.makedirs(folder, exist_ok=True)
        now = int(time.time())
        for t in range(now, now + int(seconds) + 1):
            stamp = time.strftime("%Y%m%d_%H%M%S", time.localtime(t))
            with open(os.path.join(folder, f"{prefix}{stamp}_{os.getpid()}{suffix}"), "w") as f:
                f.write("an earlier run's file")
    # Python ignores these itself; a shell hands them on at their defaults.
    for name in ("SIGPIPE", "SIGXFSZ"):
        signal.signal(getattr(signal, name), signal.SIG_DFL)
    for name in args.ignore:
        signal.signal(getattr(signal, name), signal.SIG_IGN)
    if args.block:
        signal.pthread_sigmask(signal.SIG_BLOCK, {getattr(signal, name) for name in args.block})
    if args.cwd:
        os.chdir(args.cwd)
    if args.fsize is not None:
        resource.setrlimit(resource.RLIMIT_FSIZE, (args.fsize, args.fsize))
    if args.umask is not None:
        os.umask(int(args.umask, 8))
    if args.user is not None:
        user = pwd.getpwnam(args.user)
        os.setgroups([])
        os.setgid(user.pw_gid)
        os.setuid(user.pw_uid)
    os.execv(argv[0], argv)


if __name__ == "__main__":
    sys.exit(main())
