"""A provider that misbehaves at the transport level never costs the user the
session: the run goes on (a second connection arrives) or stops within 20 s
of __STOP__ with the session saved, and its memory stays under 100 MB.

The cases run side by side, once per module; each test checks one case."""
import concurrent.futures
import glob
import json
import os
import socket
import subprocess
import tempfile
import time

import pytest

from raw_provider import TEXT, RawProvider, deflate_message, frame
from transcribe_rig import Rig, pcm_silence, write_wav

pytestmark = pytest.mark.skipif(not os.environ.get("TIRSANO_BACKEND_BIN"), reason="needs TIRSANO_BACKEND_BIN")

STOP_LIMIT_S = 20
PEAK_LIMIT_KIB = 100 * 1024
# Time for the close, the reconnect wait after it (up to 5 s) and the next
# opening.
RECONNECT_WITHIN_S = 12


class Case:
    def __init__(self, name, scripts, reconnects, wav=(16000, 1, 30000), small_receive_buffer=False,
                 slow_reader_s=0.0, stop_after_s=None, stop_limit_s=STOP_LIMIT_S, stderr_has=None,
                 closes_tcp_within_s=None, close_code=None, keeps_connection=False):
        self.name = name
        # The provider reads the client's close frame with this code, TCP
        # then ends without a reset, and the next session request reports it.
        self.close_code = close_code
        # The client ends the first connection's TCP this soon after the
        # provider's close frame or fault, the provider keeping it open.
        self.closes_tcp_within_s = closes_tcp_within_s
        self.scripts = scripts
        self.reconnects = reconnects  # the run must go on with a second connection
        self.wav = wav  # rate, channels, milliseconds
        self.small_receive_buffer = small_receive_buffer
        self.slow_reader_s = slow_reader_s  # standard output unread for this long
        self.stop_after_s = stop_after_s  # without a reconnect: stop this long after the first connection
        self.stop_limit_s = stop_limit_s
        self.stderr_has = stderr_has
        # The one connection lasts until the stop, taken for neither dropped
        # nor silent.
        self.keeps_connection = keeps_connection


class Outcome:
    reconnected = False
    first_tcp_end_s = None  # the client's end of the first connection's TCP after the misbehaviour
    first_close_code = None  # of the client's close frame the provider read on the first connection
    first_reset = False  # the client reset the first connection's TCP
    reports = ()  # the reconnect reports of the session requests after the first
    second_audio_bytes = 0
    stop_to_exit_s = None  # none: still running STOP_LIMIT_S + 5 s after the stop
    connections = 0
    first_audio_bytes = 0
    saved = False
    peak_kib = None
    stderr = ()


# --- provider scripts (one connection each) -------------------------------
def close_and_keep_tcp(conn):
    conn.handshake()
    conn.start_request()
    conn.send_close(1000, b"done")
    conn.mark()
    conn.wait_quietly()


def invalid_utf8_then_silent(conn):
    conn.handshake()
    conn.start_request()
    conn.send_raw(frame(TEXT, b"caf\xe9"))
    conn.mark()
    conn.wait_quietly()


def over_the_cap(conn):
    """A message over the cap, still being written when the client stops
    taking it; then the client's close frame is read and answered."""
    conn.handshake()
    conn.start_request()
    conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
    conn.mark()
    conn.send_raw(frame(TEXT, b"x" * (1024 * 1024 + 1)))
    conn.drain()
    conn.wait_quietly()


def compressed_over_the_cap(conn):
    """A message that inflates past the cap from a few kilobytes, then
    messages on and on, the client's close frame never read: the client's
    socket must be gone all the same within its close bound. Its end is
    marked as it comes, not by a later send that fails: on two busy cores
    that came 0.7 s past the bound once."""
    conn.handshake()
    conn.start_request()
    bomb = frame(TEXT, deflate_message(b" " * (8 * 1024 * 1024)), rsv1=True)
    conn.mark()
    conn.send_raw(bomb)
    try:
        while time.monotonic() < conn.deadline and not conn.tcp_ended(0.02):
            conn.send_raw(frame(TEXT, b'{"tokens": []}'))
    finally:
        if conn.tcp_ended_at is None:
            conn.tcp_ended_at = time.monotonic()


def stop_reading_then_503(conn):
    conn.handshake()
    conn.start_request()
    time.sleep(2.5)  # the audio fills both socket buffers meanwhile
    conn.send_json({"error_code": 503, "error_message": "Service busy"})
    conn.hold()


def stop_reading_then_read(conn):
    """Reads nothing for 52 s: its window stays closed, and the probes about
    it come ever more rarely (more than 15 s apart after some 30 s), each
    answered; then it reads on."""
    conn.handshake()
    conn.start_request()
    time.sleep(52)
    conn.drain()


def huge_non_finals(conn):
    """Non-final messages of almost 1 MiB that travel as about 1 kB each."""
    conn.handshake()
    conn.start_request()
    text = "a" * (1024 * 1024 - 200)
    message = json.dumps({"tokens": [{"text": text, "start_ms": 0, "end_ms": 500, "is_final": False}]}).encode()
    wire = frame(TEXT, deflate_message(message), rsv1=True)
    while True:
        conn.send_raw(wire)


def answer_extensions(answer):
    def script(conn):
        conn.handshake(extensions=answer)
        conn.start_request()
        conn.drain()
    return script


def never_open(conn):
    conn.wait_quietly()


BAD_DEFLATE = ["permessage-deflate; server_max_window_bits=7",
               "permessage-deflate; server_max_window_bits=16",
               "permessage-deflate; mystery=1",
               "permessage-deflate; server_no_context_takeover; server_no_context_takeover",
               "permessage-deflate; client_no_context_takeover=1"]

CASES = [
    Case("close 1000, TCP kept open", [close_and_keep_tcp], reconnects=True, closes_tcp_within_s=2.5,
         stderr_has="Connection closed (normal close), attempting reconnect: 1000 done"),
    Case("own 1007 close, peer silent", [invalid_utf8_then_silent], reconnects=True, closes_tcp_within_s=2.5,
         stderr_has="Connection closed, attempting reconnect: 1007 "),
    Case("message over the cap", [over_the_cap], reconnects=True, closes_tcp_within_s=2.5, close_code=1009,
         stderr_has="Connection closed, attempting reconnect: 1009 "),
    Case("compressed message over the cap, peer sending on", [compressed_over_the_cap], reconnects=True,
         closes_tcp_within_s=2.5, stderr_has="Connection closed, attempting reconnect: 1009 "),
    Case("stops reading, 503, connection kept", [stop_reading_then_503], reconnects=True,
         wav=(192000, 8, 12000), small_receive_buffer=True,
         stderr_has="[provider] retryable error; reconnecting in 1s: Provider error 503: Service busy"),
    Case("1 MiB non-finals compressed, slow reader", [huge_non_finals], reconnects=False, slow_reader_s=3.0,
         stop_after_s=0.5),
    # Slow, not gone: its TCP still answers.
    Case("stops reading for 52 s, connection kept", [stop_reading_then_read], reconnects=False,
         small_receive_buffer=True, stop_after_s=55, keeps_connection=True),
    # A stop ends an opening that never finishes at once.
    Case("opening never answered", [never_open], reconnects=False, stop_after_s=0.5, stop_limit_s=5),
] + [Case(f"deflate answer '{a}'", [answer_extensions(a)], reconnects=True,
          stderr_has="[warn] provider connection failed; retrying: invalid permessage-deflate answer")
     for a in BAD_DEFLATE]


def saved_session(rig):
    """True when the transcript file and its saves-list entry are there."""
    transcripts = glob.glob(os.path.join(rig.saves_dir, "processed_transcription_*.json"))
    if len(transcripts) != 1:
        return False
    try:
        with open(os.path.join(rig.saves_dir, "saves_list.json")) as f:
            entries = json.load(f)
    except (OSError, ValueError):
        return False
    name = os.path.basename(transcripts[0])
    return any(e.get("text_file", "").endswith(name) for e in entries)


def run_case(case):
    out = Outcome()
    provider = RawProvider(case.scripts, small_receive_buffer=case.small_receive_buffer).start()
    rig = Rig(provider=provider)
    folder = tempfile.mkdtemp(prefix="tirsano-hostile-", dir=rig.home.dir)
    rate, channels, ms = case.wav
    wav = write_wav(os.path.join(folder, "in.wav"), pcm_silence(ms, rate, channels), rate=rate, channels=channels)
    try:
        b = rig.start(["--input-source", "file", "--file-path", wav, "--save-transcription"])
        if case.slow_reader_s:
            b.hold_stdout()
        assert provider.wait_connections(1, 10), "no provider connection"
        if case.reconnects:
            out.reconnected = provider.wait_connections(2, RECONNECT_WITHIN_S)
            if out.reconnected:
                # The second connection works: its word is shown, and audio flows.
                b.wait_for(lambda e: e.get("live_final_token_total") == 1, timeout=10)
                second = provider.connections[1]
                deadline = time.monotonic() + 5
                while second.audio_len == 0 and time.monotonic() < deadline:
                    time.sleep(0.05)
        else:
            time.sleep(case.stop_after_s)
        if case.slow_reader_s:
            time.sleep(case.slow_reader_s)
            b.release_stdout()
        stopped_at = time.monotonic()
        b.send("__STOP__")
        try:
            b.wait_exit(STOP_LIMIT_S + 5)
            out.stop_to_exit_s = time.monotonic() - stopped_at
        except subprocess.TimeoutExpired:
            pass
        out.peak_kib = b.peak_rss_kib
        out.saved = saved_session(rig)
        out.stderr = list(b.stderr_lines)
        out.first_tcp_end_s = provider.connections[0].seconds_to_tcp_end()
        out.first_close_code = provider.connections[0].client_close_code
        out.first_reset = provider.connections[0].tcp_reset
        out.connections = len(provider.connections)
        out.first_audio_bytes = provider.connections[0].audio_len
        out.reports = [{k: v for k, v in r.body.items() if k.startswith("rc_")} for r in rig.cloud.of("/session")[1:]]
        if out.reconnected:
            out.second_audio_bytes = provider.connections[1].audio_len
    finally:
        rig.close()
    return out


@pytest.fixture(scope="module")
def outcomes():
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(CASES)) as pool:
        futures = {c.name: pool.submit(run_case, c) for c in CASES}
        results = {name: f.result() for name, f in futures.items()}
    for name, o in results.items():
        took = "no exit" if o.stop_to_exit_s is None else f"{o.stop_to_exit_s:.1f} s"
        peak = "-" if o.peak_kib is None else f"{o.peak_kib / 1024:.0f} MB"
        tcp_end = "-" if o.first_tcp_end_s is None else f"{o.first_tcp_end_s:.3f} s"
        print(f"[hostile] {name}: reconnected={o.reconnected} stop->exit={took} saved={o.saved} peak={peak} "
              f"first TCP end={tcp_end}")
    return results


@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_hostile_provider(outcomes, case):
    o = outcomes[case.name]
    if case.reconnects:
        assert o.reconnected, "\n".join(o.stderr[-30:])
        assert o.second_audio_bytes > 0, "no audio on the second connection"
    if case.closes_tcp_within_s:
        assert o.first_tcp_end_s is not None and o.first_tcp_end_s <= case.closes_tcp_within_s, o.first_tcp_end_s
    if case.close_code:
        assert o.first_close_code == case.close_code, "\n".join(o.stderr[-30:])
        assert not o.first_reset, "the client reset TCP"
        assert o.reports and o.reports[0]["rc_close_code"] == case.close_code, o.reports
    assert o.stop_to_exit_s is not None and o.stop_to_exit_s <= case.stop_limit_s, \
        (o.stop_to_exit_s, "\n".join(o.stderr[-30:]))
    assert o.saved, "\n".join(o.stderr[-30:])
    assert o.peak_kib is not None and o.peak_kib < PEAK_LIMIT_KIB, o.peak_kib
    if case.stderr_has:
        assert any(line.startswith(case.stderr_has) for line in o.stderr), "\n".join(o.stderr[-30:])
    if case.keeps_connection:
        assert o.connections == 1, "\n".join(o.stderr[-30:])
        assert not [line for line in o.stderr if "no acknowledgement" in line], "\n".join(o.stderr[-30:])
        assert o.first_audio_bytes > 0, "the connection never got its audio through"
