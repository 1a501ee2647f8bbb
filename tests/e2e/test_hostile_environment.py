"""A hostile environment around a run: settings of seconds too large for the
clock, standard descriptors closed at start, trust files that are not
regular files (for trust and for OpenSSL's configuration), a time zone that
is no file, and a shell that does not read what the backend writes. Every
run still stops promptly with its session saved."""
import datetime
import json
import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from backend_proc import LiveBackend, wait_stdout_filled
from fake_cloud import Answer, LoopbackCA
from fake_provider import token
from flood_provider import Flood, final_word_lines, word
from raw_provider import RawProvider
from transcribe_rig import rigs  # noqa: F401 (the fixture)
from transcribe_rig import Rig, caption_once, pcm_tone, write_wav

pytestmark = pytest.mark.skipif(not os.environ.get("TIRSANO_BACKEND_BIN"), reason="needs TIRSANO_BACKEND_BIN")

HELLO = token("Hello", 100, 300, speaker="1")
STOP_TO_EXIT_S = 20
INT64_MAX = str(2 ** 63 - 1)


@pytest.fixture
def wav(tmp_path):
    # Longer than any case runs: each ends by a stop.
    return write_wav(str(tmp_path / "a.wav"), pcm_tone(30000))


def run_args(wav):
    return ["--input-source", "file", "--file-path", wav, "--save-transcription"]


def assert_saved(rig, texts=None):
    """One transcript and its list entry; with `texts`, what it holds."""
    _, chunks, saves_list, files = rig.saved()
    if texts is not None:
        assert [c["text"] for c in chunks] == texts
    assert [e["text_file"] for e in saves_list] == [f for f in files if f.startswith("processed_transcription_")]


# The beats a run sends before its long wait: the first at the connection,
# and for the retry delay one failing beat (every later beat gets a 500).
@pytest.mark.parametrize("setting,value,beats_before_wait", [
    ("TIRSANO_HEARTBEAT_INTERVAL_S", "10000000000", 1),
    ("TIRSANO_HEARTBEAT_INTERVAL_S", INT64_MAX, 1),
    ("TIRSANO_HEARTBEAT_RETRY_DELAY_S", "10000000000", 2),
    ("TIRSANO_HEARTBEAT_RETRY_DELAY_S", INT64_MAX, 2),
], ids=["interval-1e10", "interval-int64-max", "retry-delay-1e10", "retry-delay-int64-max"])
def test_huge_heartbeat_seconds_wait_instead_of_flooding(rigs, wav, setting, value, beats_before_wait):
    r = Rig(scripts=[caption_once([HELLO])])
    rigs.append(r)
    if setting == "TIRSANO_HEARTBEAT_RETRY_DELAY_S":
        r.cloud.script("/heartbeat", Answer(200, {"next_heartbeat_token": "hb-2"}),
                       *[Answer(500, {"detail": "down"})] * 10)
    b = r.start(run_args(wav), **{setting: value})
    r.cloud.wait_requests("/heartbeat", beats_before_wait, timeout=20)
    b.wait_for(lambda e: e.get("live_final_token_total") == 1)
    time.sleep(4)
    assert len(r.cloud.of("/heartbeat")) == beats_before_wait
    stopped = time.monotonic()
    assert r.stop_and_wait(STOP_TO_EXIT_S) == 0
    assert time.monotonic() - stopped < 5
    assert len(r.provider.connections) == 1 and len(r.cloud.of("/session")) == 1
    assert_saved(r, ["Hello"])


def test_started_with_standard_input_closed_the_run_ends_at_end_of_input_and_saves(rigs, wav):
    # Descriptor 0 is opened on /dev/null at start, whose end is a stop: the
    # run, longer than the wait, ends at once with its session saved. That
    # the signal pipe takes no standard descriptor is the descriptor probe's.
    # The stop may come before the start request, or before any connection:
    # the provider only stays open.
    r = Rig()
    rigs.append(r)
    started = time.monotonic()
    b = LiveBackend(r.home, [r.mode, *run_args(wav)], r.env(), stdin_closed=True)
    r.backend = b
    assert b.wait_exit(STOP_TO_EXIT_S) == 0
    assert time.monotonic() - started < 5
    assert not [e for e in b.json_lines() if "error" in e]
    assert_saved(r)


def subject_hash(cert):
    return subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", cert], check=True, capture_output=True,
                          text=True, timeout=30).stdout.strip()


@pytest.fixture
def https_ca():
    ca = LoopbackCA()
    yield ca
    ca.cleanup()


def test_a_fifo_as_the_trust_bundle_is_refused_and_a_stop_still_ends_the_run(rigs, wav, tmp_path, https_ca):
    fifo = str(tmp_path / "ca.pem")
    os.mkfifo(fifo)
    r = Rig(scripts=[caption_once([HELLO])], tls_ca=https_ca, provider_ssl=https_ca.server_context())
    rigs.append(r)
    b = r.start(run_args(wav), SSL_CERT_FILE=fifo)
    b.wait_for(lambda e: e.get("error") == "SessionError", timeout=15)
    # Standard error is read apart from standard output: its line may come later.
    warning = f"[warn] Skipping the TLS trust file {fifo}: not a regular file"
    b.wait_for(lambda l: l == warning, timeout=10, stream="stderr")
    stopped = time.monotonic()
    assert r.stop_and_wait(STOP_TO_EXIT_S) == 0
    assert time.monotonic() - stopped < 5
    assert r.provider.attempts == 0
    assert_saved(r, [])


def test_a_fifo_in_the_trust_folder_is_skipped_and_the_next_file_trusted(rigs, wav, tmp_path, https_ca):
    folder = tmp_path / "certs"
    folder.mkdir()
    hashed = subject_hash(https_ca.ca_cert)
    os.mkfifo(str(folder / f"{hashed}.0"))
    shutil.copy(https_ca.ca_cert, str(folder / f"{hashed}.1"))
    r = Rig(scripts=[caption_once([HELLO])], tls_ca=https_ca, provider_ssl=https_ca.server_context())
    rigs.append(r)
    # The bundle holds the system's CAs only: the test CA is found in the folder.
    b = r.start(run_args(wav), SSL_CERT_FILE="/etc/ssl/certs/ca-certificates.crt", SSL_CERT_DIR=str(folder))
    b.wait_for(lambda e: e.get("live_final_token_total") == 1)
    assert r.stop_and_wait(STOP_TO_EXIT_S) == 0
    skipped = [l for l in b.stderr_lines if l.startswith("[warn] Skipping the TLS trust file")]
    assert skipped == [f"[warn] Skipping the TLS trust file {folder}/{hashed}.0: not a regular file"]
    assert_saved(r, ["Hello"])


# OpenSSL's configuration is read at its first use: the TLS cloud request in
# one case, the temporary name of the save in the other.
@pytest.mark.parametrize("secure", [True, False], ids=["https", "http"])
def test_a_fifo_as_the_openssl_configuration_is_refused_and_a_stop_still_ends_the_run(rigs, wav, tmp_path, https_ca,
                                                                                        secure):
    fifo = str(tmp_path / "openssl.cnf")
    os.mkfifo(fifo)
    tls = {"tls_ca": https_ca, "provider_ssl": https_ca.server_context()} if secure else {}
    r = Rig(scripts=[caption_once([HELLO])], **tls)
    rigs.append(r)
    b = r.start(run_args(wav), OPENSSL_CONF=fifo, **({"SSL_CERT_FILE": https_ca.ca_cert} if secure else {}))
    b.wait_for(lambda e: e.get("live_final_token_total") == 1, timeout=15)
    stopped = time.monotonic()
    assert r.stop_and_wait(STOP_TO_EXIT_S) == 0
    assert time.monotonic() - stopped < 5
    assert [l for l in b.stderr_lines if "OpenSSL" in l] == [
        f"[warn] Not loading the OpenSSL configuration {fifo}: not a regular file"]
    assert_saved(r, ["Hello"])


def zone_offset_s(**env):
    """The UTC offset now, in seconds, of the zone `date` reads with TZ and
    TZDIR as given (none: the system's zone)."""
    env = {k: v for k, v in {**os.environ, **env}.items() if v is not None}
    shown = subprocess.run(["date", "+%z"], env=env, capture_output=True, text=True, timeout=10,
                           check=True).stdout.strip()
    return (-1 if shown[0] == "-" else 1) * (int(shown[1:3]) * 3600 + int(shown[3:5]) * 60)


def saved_zone_offset_s(rig):
    """The offset from UTC of the local time the transcript was named by, to
    the quarter hour."""
    _, _, _, files = rig.saved()
    (name,) = [f for f in files if f.startswith("processed_transcription_")]
    named = datetime.datetime.strptime(name[len("processed_transcription_"):-len(".json")], "%Y%m%d_%H%M%S")
    utc = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    return round((named - utc).total_seconds() / 900) * 900


# The C library opens the zone file TZ names, blocking, when the save first
# asks for local time: every form of TZ that names a FIFO is set aside (the
# system's zone used), and every other form keeps its zone, as the saved
# name's time shows (UTC+14, the zone file's, is no test machine's own).
@pytest.mark.parametrize("tz,in_zone_folder,set_aside", [
    ("{fifo}", False, True),
    (":{fifo}", False, True),
    (":Blocking", True, True),
    (":Far", True, False),
    ("EST5EDT,M3.2.0,M11.1.0", False, False),
    (None, False, False),
], ids=["fifo", "colon-fifo", "fifo-in-zone-folder", "zone-file", "rule", "unset"])
def test_a_time_zone_that_is_no_file_is_set_aside_and_the_stop_saves(rigs, wav, tmp_path, tz, in_zone_folder,
                                                                       set_aside):
    zones = tmp_path / "zones"
    zones.mkdir()
    fifo = str(zones / "Blocking")
    os.mkfifo(fifo)
    shutil.copy("/usr/share/zoneinfo/Etc/GMT-14", str(zones / "Far"))
    env = {"TZ": tz.format(fifo=fifo) if tz else None, "TZDIR": str(zones) if in_zone_folder else None}
    r = Rig(scripts=[caption_once([HELLO])])
    rigs.append(r)
    b = r.start(run_args(wav), **env)
    b.wait_for(lambda e: e.get("live_final_token_total") == 1, timeout=15)
    stopped = time.monotonic()
    assert r.stop_and_wait(STOP_TO_EXIT_S) == 0
    assert time.monotonic() - stopped < 5
    told = [l for l in b.stderr_lines if "time zone" in l]
    assert told == ([f"[warn] Not reading the time zone from {fifo}: not a regular file; TZ set aside, "
                     "using the system's time zone"] if set_aside else [])
    assert_saved(r, ["Hello"])
    assert saved_zone_offset_s(r) == zone_offset_s(**({"TZ": None, "TZDIR": None} if set_aside else env))


# A zone file that was a regular file at start and is a FIFO by the stop (a
# folder others can write): the zone was read at start, so the save neither
# opens the FIFO nor loses the zone.
def test_a_zone_file_replaced_by_a_fifo_mid_run_never_holds_the_stop(rigs, wav, tmp_path):
    zone = str(tmp_path / "Far")
    shutil.copy("/usr/share/zoneinfo/Etc/GMT-14", zone)
    r = Rig(scripts=[caption_once([HELLO])])
    rigs.append(r)
    b = r.start(run_args(wav), TZ=zone)
    b.wait_for(lambda e: e.get("live_final_token_total") == 1, timeout=15)
    os.mkfifo(zone + ".fifo")
    os.replace(zone + ".fifo", zone)
    stopped = time.monotonic()
    assert r.stop_and_wait(STOP_TO_EXIT_S) == 0
    assert time.monotonic() - stopped < 5
    assert [l for l in b.stderr_lines if "time zone" in l] == []
    assert_saved(r, ["Hello"])
    assert saved_zone_offset_s(r) == 14 * 3600


# A small pipe: a reader that stops reading fills it at once.
PIPE_BYTES = 16384
JUNK_COUNT = 1000


async def junk_then_caption(conn):
    """Far more messages that are not JSON (one diagnostic line each) than
    the pipe holds, then a caption."""
    await conn.start_request()
    await conn.audio_ms(400)
    for _ in range(JUNK_COUNT):
        await conn.send("not json")
    await conn.send({"tokens": [HELLO]})
    await conn.wait_client_close()


@pytest.mark.parametrize("read_before_stop", [False, True], ids=["never-read", "read-again-before-stop"])
def test_standard_error_that_nobody_reads_never_holds_the_run(rigs, wav, read_before_stop):
    r = Rig(scripts=[junk_then_caption])
    rigs.append(r)
    b = r.backend = LiveBackend(r.home, [r.mode, *run_args(wav)], r.env(), pipe_bytes=PIPE_BYTES, unread=("stderr",))
    b.wait_for(lambda e: e.get("live_final_token_total") == 1)
    if read_before_stop:
        b.release_stderr()
    stopped = time.monotonic()
    b.send("__STOP__")
    assert b.wait_exit(STOP_TO_EXIT_S) == 0
    assert time.monotonic() - stopped < 5
    assert_saved(r, ["Hello"])
    if read_before_stop:
        # Once read again, the count of what was dropped comes first.
        told = [l for l in b.stderr_lines if re.fullmatch(r"\[warn\] \d+ diagnostic lines dropped: standard error was not read", l)]
        assert told, b.stderr_lines
        assert int(told[0].split()[1]) >= JUNK_COUNT // 2
        saved_line = next(l for l in b.stderr_lines if l.startswith("Processed transcription saved to "))
        assert b.stderr_lines.index(told[0]) < b.stderr_lines.index(saved_line)


def test_standard_output_that_nobody_reads_holds_the_run_only_until_the_stop(rigs, wav):
    flood = Flood(3000, after_audio_bytes=3200)
    r = Rig(provider=RawProvider([flood], lifetime_s=60).start())
    rigs.append(r)
    # The default pipe: it holds hundreds of captions before the reader is
    # waited for.
    b = r.backend = LiveBackend(r.home, [r.mode, *run_args(wav)], r.env(), unread=("stdout",))
    # The captions fill the pipe; the backend then waits for its reader.
    wait_stdout_filled(b)
    stopped = time.monotonic()
    b.send("__STOP__")
    assert b.wait_exit(STOP_TO_EXIT_S + 10) == 0
    assert time.monotonic() - stopped < STOP_TO_EXIT_S
    # Read after the exit: whole lines, and no caption dropped before the stop.
    shown = final_word_lines(b.lines)
    assert [json.loads(l) for l in b.lines]
    assert sorted(shown) == list(range(len(shown)))
    _, chunks, _, _ = r.saved()
    saved = " ".join(c["text"] for c in chunks).split()
    assert saved and len(saved) >= len(shown) and saved == [word(i) for i in range(len(saved))]
    print(f"[unread stdout] stop->exit {time.monotonic() - stopped:.2f} s, {len(saved)} words saved, {len(shown)} shown")
    assert_saved(r)
    assert any(re.fullmatch(r"\[warn\] \d+ standard-output lines? dropped after the stop: standard output was not read", l)
               for l in b.stderr_lines), b.stderr_lines
