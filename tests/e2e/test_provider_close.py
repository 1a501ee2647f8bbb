"""A stop against a provider that answers the engine's close frame at once
but keeps TCP open for a while, as many servers do: the close is complete
once that answer is read, so the engine ends TCP itself (an orderly end, not
a reset) and the run exits well under a second after __STOP__, with the
session saved and no error line."""
import os
import statistics
import time

import pytest

from fake_provider import token
from raw_provider import RawProvider
from transcribe_rig import Rig, pcm_tone, write_wav

pytestmark = pytest.mark.skipif(not os.environ.get("TIRSANO_BACKEND_BIN"), reason="needs TIRSANO_BACKEND_BIN")

RUNS = 3
# Half the 2 s close deadline: a close that waited for it fails here, while
# what is left of a stop (the sender's end, the save) takes a fraction.
STOP_TO_EXIT_S = 1.0
TCP_END_S = 0.5


def answer_close_keep_tcp(conn):
    conn.handshake()
    conn.start_request()
    conn.send_json({"tokens": [token("Hello", 0, 300)]})
    conn.drain()
    conn.mark()
    conn.wait_quietly()


def stop_once(wav):
    provider = RawProvider([answer_close_keep_tcp]).start()
    rig = Rig(provider=provider)
    try:
        b = rig.start(["--input-source", "file", "--file-path", wav, "--save-transcription"])
        b.wait_for(lambda e: e.get("live_final_token_total") == 1)
        stopped_at = time.monotonic()
        b.send("__STOP__")
        assert b.wait_exit(20) == 0
        took = time.monotonic() - stopped_at
        conn = provider.connections[0]
        _, chunks, _, _ = rig.saved()
        return took, conn, [c["text"] for c in chunks], list(b.stderr_lines), list(b.lines)
    finally:
        rig.close()


def test_a_stop_ends_as_soon_as_the_provider_answers_the_close(tmp_path):
    wav = write_wav(str(tmp_path / "a.wav"), pcm_tone(30000))
    took = []
    for _ in range(RUNS):
        t, conn, texts, stderr, stdout = stop_once(wav)
        took.append(t)
        assert conn.client_close_code == 1000
        assert conn.seconds_to_tcp_end() is not None and conn.seconds_to_tcp_end() < TCP_END_S, \
            (conn.seconds_to_tcp_end(), stderr[-20:])
        assert not conn.tcp_reset, "the client reset TCP"
        assert texts == ["Hello"]
        assert not [l for l in stdout if l.startswith('{"error"')]
        assert t < STOP_TO_EXIT_S, (t, stderr[-20:])
    print(f"[close] __STOP__ to exit: median {statistics.median(took):.3f} s, slowest {max(took):.3f} s")
