"""Several file runs stopped at the same moment, against one provider that
talks fast (a final word every 20 ms): how long each took from __STOP__ to
its exit. The stop then races the provider's messages and its close."""
import asyncio
import glob
import os
import time

from backend_proc import BackendHome
from fake_provider import token
from transcribe_rig import Rig, pcm_silence, write_wav


CHAT_INTERVAL_S = 0.02


async def chatty(conn):
    """A final word every 20 ms until the client closes."""
    await conn.start_request()
    n = 0
    while not conn.done.is_set():
        try:
            await conn.send({"tokens": [token(f" w{n}", 20 * n, 20 * n + 20)]})
        except Exception:
            return
        n += 1
        await asyncio.sleep(CHAT_INTERVAL_S)


class StopRace:
    """One provider and cloud for every round; `runs` backends a round, each
    in its own home."""

    def __init__(self, runs=4, audio_s=60, cpus=2):
        """`cpus`: the runs and the provider share this many processors (the
        calling thread's, until close()), as on a small busy machine, where
        the stop races the provider the most."""
        self.runs = runs
        # Before the provider's thread starts, which keeps the setting.
        self._cpus_before = os.sched_getaffinity(0)
        os.sched_setaffinity(0, sorted(self._cpus_before)[:cpus])
        try:
            self.rig = Rig(provider_default=chatty)
        except BaseException:
            os.sched_setaffinity(0, self._cpus_before)
            raise
        self.wav = write_wav(os.path.join(self.rig.home.dir, "in.wav"), pcm_silence(audio_s * 1000))

    def round(self, exit_limit_s=15, stop_after_s=0.0):
        """For each run: seconds from __STOP__ to exit (none: no exit within
        `exit_limit_s`, the run then killed), whether its transcript was
        saved, and its standard error."""
        homes = [BackendHome() for _ in range(self.runs)]
        backends = []
        try:
            for home in homes:
                backends.append(home.start(["transcribe", "--input-source", "file", "--file-path", self.wav,
                                            "--save-transcription"], **self.rig.env()))
            for b in backends:
                b.wait_for(lambda e: e.get("live_final_token_total", 0) >= 3, timeout=20)
            time.sleep(stop_after_s)
            stopped_at = time.monotonic()
            for b in backends:
                b.send("__STOP__")
            took = [None] * len(backends)
            deadline = stopped_at + exit_limit_s
            while any(t is None for t in took) and time.monotonic() < deadline:
                for i, b in enumerate(backends):
                    if took[i] is None and b.proc.poll() is not None:
                        took[i] = time.monotonic() - stopped_at
                time.sleep(0.005)
            for b in backends:
                b.kill()
                b.wait_exit(5)
            saved = [bool(glob.glob(os.path.join(h.appdata, "tirsano", "saves", "processed_transcription_*.json")))
                     for h in homes]
            return took, saved, [list(b.stderr_lines) for b in backends]
        finally:
            for b in backends:
                b.kill()
            for home in homes:
                home.cleanup()

    def close(self):
        try:
            self.rig.close()
        finally:
            os.sched_setaffinity(0, self._cpus_before)
