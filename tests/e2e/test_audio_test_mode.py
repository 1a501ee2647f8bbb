"""audio-test on a scripted device session: level lines, input choice,
failures on standard error with status 0, the tap helper through a fake."""
import json
import os
import signal
import subprocess
import time

import pytest

from audio_session_script import FAKE_TAP, device, opened, write_deep_script, write_session
from backend_proc import LiveBackend, unread_bytes


def square(amplitude, **extra):
    return {"kind": "square", "amplitude": amplitude, **extra}


def first_level(home, env, args=("--input-source", "microphone")):
    live = home.start(["audio-test", *args], **env)
    try:
        line = live.wait_for(lambda l: True, timeout=15)
    finally:
        live.proc.send_signal(signal.SIGINT)
        live.wait_exit(10)
    return line


@pytest.mark.parametrize("amplitude,value_text", [
    (0, "0.0"), (1, "0.0001220703125"), (4096, "0.5"), (8191, "0.9998779296875"), (8192, "1.0"), (30000, "1.0"),
])
def test_level_values_print_as_shortest_floats(home, amplitude, value_text):
    env, _ = write_session(home.dir, [device("Mic", inputs=1, input=square(amplitude))])
    live = home.start(["audio-test", "--input-source", "microphone"], **env)
    try:
        live.wait_for(lambda l: True, timeout=15)
        with live._cond:
            raw = live.lines[0]
    finally:
        live.proc.send_signal(signal.SIGINT)
        assert live.wait_exit(10) == 0
    assert raw == '{"event": "level", "value": ' + value_text + '}'


def test_lines_are_at_least_60_ms_apart(home):
    # Reads return at once here, so only the meter's own pacing limits lines.
    env, _ = write_session(home.dir, [device("Mic", inputs=1, input=square(4096, realtime=False))])
    live = home.start(["audio-test", "--input-source", "microphone"], **env)
    try:
        live.wait_for(lambda l: True, timeout=15)
        with live._cond:
            first = len(live.lines)
        started = time.monotonic()
        time.sleep(1.2)
        with live._cond:
            count = len(live.lines) - first
        window = time.monotonic() - started
    finally:
        live.proc.send_signal(signal.SIGINT)
        assert live.wait_exit(10) == 0
    # Without pacing a busy loop would print thousands of lines.
    assert 2 <= count <= window / 0.06 + 2, (count, window)
    assert all(l == {"event": "level", "value": 0.5} for l in live.json_lines())


def test_peak_is_held_until_the_next_line(home, tmp_path):
    # One loud 1024-frame block in eight: every line that covers a loud block
    # carries its level, although the block that writes the line is quiet.
    import struct
    import wave
    wav = str(tmp_path / "pulse.wav")
    with wave.open(wav, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(48000)
        loud = struct.pack("<2h", 4096, -4096) * 512
        w.writeframes(loud + b"\0\0" * 1024 * 7)
    env, _ = write_session(home.dir, [device("Mic", inputs=1, input={"kind": "wav", "path": wav})])
    live = home.start(["audio-test", "--input-source", "microphone"], **env)
    try:
        live.wait_for(lambda l: len(live.lines) >= 24, timeout=20)
    finally:
        live.proc.send_signal(signal.SIGINT)
        assert live.wait_exit(10) == 0
    values = [l["value"] for l in live.json_lines()]
    assert set(values) <= {0.0, 0.5}, values
    # About one line in three covers a loud block; sampling only the last
    # block of each line would show one in eight.
    assert values.count(0.5) >= len(values) // 4, values


MICS = [
    device("Built-in Mic", inputs=1, rate=0.0),              # 0: default input
    device("Speakers", outputs=2),                           # 1: default output
    device("USB Microphone", inputs=6, rate=48000.0),        # 2
    device("USB Microphone 2", inputs=1, rate=44100.0),      # 3
    device("Other Mic", inputs=1, host_api=1),               # 4: another host API
]


@pytest.mark.parametrize("args,index,rate,channels", [
    ([], 0, 16000.0, 1),
    (["--device-name", ""], 0, 16000.0, 1),
    (["--device-name", "default"], 0, 16000.0, 1),
    (["--device-name", "Default"], 0, 16000.0, 1),
    (["--device-name", "USB Microphone 2"], 3, 44100.0, 1),
    (["--device-name", "Microphone"], 2, 48000.0, 2),   # lower index wins; 6 channels give 2
    (["--device-name", "usb"], 0, 16000.0, 1),          # case-sensitive
    (["--device-name", "Speakers"], 0, 16000.0, 1),     # no inputs
    (["--device-name", "[Loopback]"], 0, 16000.0, 1),   # loopback entries never match
    (["--device-name", "Other"], 0, 16000.0, 1),        # another host API
])
def test_microphone_choice(home, args, index, rate, channels):
    devices = [dict(d, input=square(100, fail_after_reads=0)) for d in MICS]
    env, log = write_session(home.dir, devices, host_apis=[
        {"type": 5, "name": "Core Audio", "defaultInputDevice": 0, "defaultOutputDevice": 1},
        {"type": 8, "name": "ALSA", "defaultInputDevice": 4}])
    r = home.run(["audio-test", "--input-source", "microphone", *args], timeout=20, **env)
    # The first read fails with a device error: the meter ends quietly.
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    assert opened(log) == [{"input_device_index": index, "rate": rate, "channels": channels, "format": 8,
                            "frames_per_buffer": 1024}]


SPEAKERS = [
    device("USB Speakers", outputs=2, rate=44100.0),      # 0
    device("Speakers", outputs=2, rate=48000.0),          # 1: default output
    device("Headset", inputs=1, outputs=2, rate=16000.0),  # 2
    device("Mic", inputs=1),                              # 3: default input
]


@pytest.mark.parametrize("args,rate,channels", [
    # Its own loopback entry, not the earlier "USB Speakers [Loopback]".
    ([], "48000", "2"),
    (["--device-name", "Nope"], "48000", "2"),
    (["--device-name", "USB"], "44100", "2"),
    (["--device-name", "Headset"], "16000", "1"),
])
def test_computer_opens_the_chosen_outputs_loopback(home, args, rate, channels):
    env, log = write_session(home.dir, SPEAKERS, default_input=3, default_output=1)
    args_file = os.path.join(home.dir, "tap-args.json")
    plan = [{"args_to": args_file}, {"stderr": "[audio-tap] capture failed"}, {"exit": 3}]
    r = home.run(["audio-test", *args], timeout=20, TIRSANO_AUDIO_TAP_PATH=FAKE_TAP,
                 FAKE_TAP_PLAN=json.dumps(plan), **env)
    assert r.returncode == 0
    assert r.stdout == b""
    # The helper's line is forwarded; the failed read ends the meter quietly.
    assert r.stderr.decode().splitlines() == ["[audio-tap] capture failed"]
    with open(args_file) as f:
        assert json.load(f) == ["capture", "--rate", rate, "--channels", channels]
    assert opened(log) == []


def test_computer_levels_through_the_tap_helper_and_interrupt(home):
    env, _ = write_session(home.dir, SPEAKERS, default_input=3, default_output=1)
    pid_file = os.path.join(home.dir, "tap.pid")
    plan = [{"pid_to": pid_file}, {"tone": 30, "rate": 48000, "channels": 2, "amplitude": 2048}]
    live = home.start(["audio-test", "--input-source", "computer"], TIRSANO_AUDIO_TAP_PATH=FAKE_TAP,
                      FAKE_TAP_PLAN=json.dumps(plan), **env)
    try:
        live.wait_for(lambda l: l == {"event": "level", "value": 0.25}, timeout=15)
    finally:
        live.proc.send_signal(signal.SIGINT)
        status = live.wait_exit(10)
    assert status == 0
    assert not [l for l in live.stderr_lines if l.startswith("{")]
    with open(pid_file) as f:
        pid = int(f.read())
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)  # the helper was stopped and reaped


def test_interrupt_while_nothing_plays(home):
    # The helper writes nothing, so the read blocks until the interrupt.
    env, _ = write_session(home.dir, SPEAKERS, default_input=3, default_output=1)
    pid_file = os.path.join(home.dir, "tap.pid")
    plan = [{"pid_to": pid_file}]
    live = home.start(["audio-test"], TIRSANO_AUDIO_TAP_PATH=FAKE_TAP, FAKE_TAP_PLAN=json.dumps(plan), **env)
    deadline = time.monotonic() + 15
    while not (os.path.exists(pid_file) and open(pid_file).read()) and time.monotonic() < deadline:
        time.sleep(0.02)
    time.sleep(0.3)
    assert live.proc.poll() is None
    live.proc.send_signal(signal.SIGINT)
    assert live.wait_exit(10) == 0
    assert live.lines == [] and live.stderr_lines == []


@pytest.mark.parametrize("setup,error", [
    ({"host_apis": [{"type": 8, "name": "ALSA"}]}, "WASAPI not found"),
    # The default output has no output channels, so no loopback entry is named after it.
    ({"default_output": 3}, "Loopback device not found"),
    ({"tap": "missing"}, "tirsano-audio-tap was not found"),
    ({"init_error": "PortAudio failed to start"}, "PortAudio failed to start"),
    ({"default_output": -1}, "Invalid device index -1"),
    ({"microphone": True, "default_input": -1}, "Invalid device index -1"),
])
def test_failures_are_one_error_line_and_status_0(home, setup, error):
    setup = dict(setup)
    args = ["audio-test"] + (["--input-source", "microphone"] if setup.pop("microphone", False) else [])
    tap = os.path.join(home.dir, "missing") if setup.pop("tap", None) else FAKE_TAP
    kwargs = {"default_input": setup.pop("default_input", 3), "default_output": setup.pop("default_output", 1)}
    env, log = write_session(home.dir, SPEAKERS, **kwargs, **setup)
    r = home.run(args, timeout=20, TIRSANO_AUDIO_TAP_PATH=tap, FAKE_TAP_PLAN='[{"exit": 3}]', **env)
    assert r.returncode == 0
    assert r.stdout == b""
    assert r.stderr.decode() == json.dumps({"error": error}) + "\n"


def test_a_script_nested_too_deep_is_one_error_line(home):
    path = write_deep_script(home.dir)
    r = home.run(["audio-test"], timeout=20, TIRSANO_TEST_AUDIO_SESSION=path)
    assert r.returncode == 0
    assert r.stdout == b""
    error = json.loads(r.stderr.decode())["error"]
    assert error.startswith("invalid audio session script " + path + ": ")
    assert "nested deeper than 512 levels" in error


def test_read_failure_after_some_levels_ends_quietly(home):
    env, _ = write_session(home.dir, [device("Mic", inputs=1, input=square(4096, fail_after_reads=8))])
    r = home.run(["audio-test", "--input-source", "microphone"], timeout=20, **env)
    assert r.returncode == 0
    assert r.stderr == b""
    lines = r.stdout.decode().splitlines()
    assert 2 <= len(lines) <= 8
    assert all(l == '{"event": "level", "value": 0.5}' for l in lines)


def test_closed_standard_output_ends_the_meter(home):
    env, log = write_session(home.dir, [device("Mic", inputs=1, input=square(4096))])
    proc = subprocess.Popen([home.binary, "audio-test", "--input-source", "microphone"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=home.env(**env))
    try:
        assert proc.stdout.readline() == b'{"event": "level", "value": 0.5}\n'
        proc.stdout.close()
        assert proc.wait(timeout=10) == 0
        assert proc.stderr.read() == b""
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_an_interrupt_ends_the_meter_while_nobody_reads_its_output(home):
    # A small pipe fills with level lines in some seconds (a page of them,
    # after which it is not writable); the meter then waits for a reader that
    # never comes, and the interrupt must end that.
    env, _ = write_session(home.dir, [device("Mic", inputs=1, input=square(4096, realtime=False))])
    live = LiveBackend(home, ["audio-test", "--input-source", "microphone"], env, pipe_bytes=8192, unread=("stdout",))
    try:
        deadline = time.monotonic() + 30
        seen = -1
        while (seen < 4096 or unread_bytes(live.proc.stdout) != seen) and time.monotonic() < deadline:
            seen = unread_bytes(live.proc.stdout)
            time.sleep(0.3)
        assert seen >= 4096
        interrupted = time.monotonic()
        live.proc.send_signal(signal.SIGINT)
        assert live.wait_exit(10) == 0
        assert time.monotonic() - interrupted < 5
    finally:
        if live.proc.poll() is None:
            live.proc.kill()
            live.proc.wait()


@pytest.mark.parametrize("args", [
    ["--input-source", "combined"], ["--input-source", "file"], ["--unknown"], ["--device-name"],
])
def test_refused_command_line_is_status_2_without_devices(home, args):
    env, log = write_session(home.dir, [device("Mic", inputs=1)], init_error="must not be reached")
    r = home.run(["audio-test", *args], timeout=20, **env)
    assert r.returncode == 2
    assert r.stdout == b""
    assert b"must not be reached" not in r.stderr and r.stderr
