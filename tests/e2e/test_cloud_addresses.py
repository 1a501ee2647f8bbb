"""A cloud name with several addresses, the first ones dead (they never
answer, as a host that drops packets): the session and the heartbeat reach
the live one within their one deadline, and so do the requests made through
libcurl (the AI step, the sign-in refresh). The name is answered by a lookup
stand-in preloaded into the program, every address on loopback, told apart
by its port; no resolver is asked."""
import os
import select
import socket
import time

import pytest

from fake_cloud import Answer
from fake_provider import token
from transcribe_rig import rigs  # noqa: F401 (the fixture)
from transcribe_rig import Rig, caption_once, pcm_tone, write_wav

STANDIN = os.environ.get("TIRSANO_LOOKUP_STANDIN_LIB", "")

pytestmark = pytest.mark.skipif(not (os.environ.get("TIRSANO_BACKEND_BIN") and STANDIN),
                                reason="needs TIRSANO_BACKEND_BIN and TIRSANO_LOOKUP_STANDIN_LIB")

HELLO = token("Hello", 100, 400)
NAME = "cloud.test"


class DeadAddress:
    """A port on loopback that never answers a connection attempt: a
    listener whose accept queue is full, so the kernel drops every new SYN
    without a reply."""

    def __init__(self, host, port=0):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.host = host
        self._sockets = [socket.socket(family, socket.SOCK_STREAM)]
        try:
            listener = self._sockets[0]
            listener.bind((host, port))
            listener.listen(0)
            self.port = listener.getsockname()[1]
            # Fill the queue until an attempt goes unanswered, whatever the
            # kernel's count.
            for _ in range(16):
                filler = socket.socket(family, socket.SOCK_STREAM)
                self._sockets.append(filler)
                filler.setblocking(False)
                filler.connect_ex((host, self.port))
                if not select.select([], [filler], [], 0.2)[1]:
                    return
            raise RuntimeError("the accept queue never filled")
        except BaseException:
            self.close()
            raise

    def entry(self):
        return f"{self.host}/{self.port}"

    def close(self):
        for s in self._sockets:
            s.close()


@pytest.fixture
def dead():
    """Makes dead addresses; each is closed after the test."""
    made = []

    def make(host="127.0.0.1", port=0):
        made.append(DeadAddress(host, port))
        return made[-1]
    yield make
    for d in made:
        d.close()


def cloud_port(r):
    return int(r.cloud.url.rsplit(":", 1)[1])


def start_named(r, tmp_path, entries, *args, **env):
    """Starts a transcription of a WAV file with the cloud at NAME, whose
    addresses are `entries` ("address/port")."""
    wav = write_wav(str(tmp_path / "a.wav"), pcm_tone(20000))
    return r.start(["--input-source", "file", "--file-path", wav, *args],
                   TIRSANO_BACKEND_CLOUD_URL=f"http://{NAME}:{cloud_port(r)}", LD_PRELOAD=STANDIN,
                   LOOKUP_STANDIN=f"{NAME}=" + ",".join(entries), **env)


def first_caption_after(b, started):
    b.wait_for(lambda e: e.get("live_final_token_total") == 1, timeout=30)
    for line, at in zip(b.lines, b.line_times):
        if '"live_final_token_total"' in line:
            return at - started
    raise AssertionError(b.lines)


@pytest.mark.parametrize("dead_count,not_after_s", [
    (1, 6.0),
    # 29 staggers of 250 ms: still within the session request's 10 s.
    (29, 13.0),
], ids=["two addresses, the first dead", "thirty, only the last alive"])
def test_the_session_and_the_heartbeat_reach_the_live_address(rigs, tmp_path, dead, dead_count, not_after_s):
    r = Rig(scripts=[caption_once([HELLO])])
    rigs.append(r)
    black_hole = dead()
    started = time.monotonic()
    b = start_named(r, tmp_path, [black_hole.entry()] * dead_count + [f"127.0.0.1/{cloud_port(r)}"])
    caption_s = first_caption_after(b, started)
    # The first heartbeat follows the opening, over the same race.
    r.cloud.wait_requests("/heartbeat", 1, timeout=20)
    sessions = len(r.cloud.of("/session"))
    print(f"\n{dead_count} dead: first caption after {caption_s:.2f} s, {sessions} /session requests")
    assert r.stop_and_wait(timeout=20) == 0
    assert sessions == 1
    assert caption_s < not_after_s
    assert not [l for l in b.stderr_lines if "failed to get session" in l], b.stderr_lines


def test_requests_through_libcurl_reach_the_name_too(rigs, tmp_path, dead):
    """IPv6 first: the dead address is tried first by the session's race and
    by libcurl's, which is given every address of the name."""
    r = Rig(scripts=[caption_once([HELLO])])
    rigs.append(r)
    # The AI step's answer asks for a new sign-in: both go through libcurl.
    r.cloud.script("/ai/saved-session/summary", Answer(401, {"detail": "expired"}))
    port = cloud_port(r)
    try:
        black_hole = dead("::1", port)
    except OSError:
        pytest.skip(f"port {port} is taken on ::1")
    b = start_named(r, tmp_path, [black_hole.entry(), f"127.0.0.1/{port}"],
                    "--save-transcription", "--generate-ai-save-metadata",
                    SUPABASE_URL=f"http://{NAME}:{port}", SUPABASE_ANON_KEY="anon-key-1",
                    SUPABASE_REFRESH_TOKEN="refresh-1", TIRSANO_NET_PREFERENCE="dual-v6first")
    first_caption_after(b, time.monotonic())
    assert r.stop_and_wait(timeout=30) == 0
    paths = [req.path for req in r.cloud.requests]
    assert "/session" in paths and "/ai/saved-session/summary" in paths, paths
    assert [p for p in paths if p.startswith("/auth/")], paths
    assert "[net] dual-stack (IPv6 preferred)" in b.stderr_lines
