"""The audio tap helper as a process, on the scripted platform: command
line, statuses, info and permission answers, failing starts, PCM, the pipe's
bound, device changes and every clean end."""
import ctypes
import os
import signal
import subprocess
import sys
import time

import pytest

import audio_tap_proc as tap

pytestmark = pytest.mark.skipif(not tap.TAP_BIN, reason="tirsano-audio-tap not built")

USAGE = "[audio-tap] usage: tirsano-audio-tap <info|permission [--request]|capture --rate N --channels 1|2>\n"
INVALID = "[audio-tap] invalid --rate or --channels\n"
DENIED = ("[audio-tap] permission denied: allow Tirsano under System Settings > Privacy & Security > "
          "Screen & System Audio Recording\n")

SPEAKERS = {"name": "Speakers", "uid": "BuiltInSpeakers", "rate": 48000.0}
HEADPHONES = {"name": "Headphones", "uid": "hp", "rate": 44100.0}


def scenario(**over):
    s = {"default_device": 73, "devices": {"73": dict(SPEAKERS), "74": dict(HEADPHONES)},
         "permission": {"framework": True, "preflight": 0, "request": True},
         "tap": {"signal": [{"dc": 0.25}, {"dc": 0.25}]}, "cycle_frames": 480, "cycle_ms": 10}
    s.update(over)
    return s


def run_scripted(tmp_path, args, **over):
    env = tap.base_env(**tap.write_scenario(str(tmp_path), scenario(**over)))
    return tap.run(args, env=env)


@pytest.mark.parametrize("args", [[], ["bogus"], ["INFO"], ["Capture", "--rate", "16000"], [""]])
def test_usage_line_and_status_2(tmp_path, args):
    r = run_scripted(tmp_path, args)
    assert r.returncode == 2
    assert r.stderr.decode() == USAGE
    assert r.stdout == b""


@pytest.mark.parametrize("args", [
    ["--rate", "7999"], ["--rate", "192000.5"], ["--rate", "fast"], ["--rate", " 16000"], ["--rate", ""],
    ["--rate", "nan"], ["--channels", "0"], ["--channels", "3"], ["--channels", "-1"], ["--channels", ""],
    ["--rate", "16000", "--channels", "1.0"],
])
def test_invalid_options_give_status_2_before_the_permission(tmp_path, args):
    # Denied permission: the option check still comes first.
    r = run_scripted(tmp_path, ["capture", *args], permission={"framework": True, "preflight": 1})
    assert r.returncode == 2
    assert r.stderr.decode() == INVALID
    assert r.stdout == b""
    assert tap.read_trace(str(tmp_path)) == []


@pytest.mark.parametrize("over,expected", [
    ({"devices": {"73": {"name": "Café/Out", "uid": "uid/1", "rate": 48000.0}}},
     '{"ok":true,"outputDevice":"Café\\/Out","outputDeviceUID":"uid\\/1","permission":"authorized",'
     '"sampleRate":48000,"tapSupported":true}'),
    ({"default_device": 0, "permission": {}},
     '{"ok":true,"permission":"unknown","tapSupported":true}'),
    ({"default_device_status": 1852797029, "os_version": [14, 1, 9]},
     '{"ok":true,"permission":"authorized","tapSupported":false}'),
    ({"devices": {"73": {"name_status": -1, "uid": "u", "rate": 44100.5}}, "permission": {"framework": True,
                                                                                        "preflight": 1}},
     '{"ok":true,"outputDevice":"","outputDeviceUID":"u","permission":"denied","sampleRate":44100.5,'
     '"tapSupported":true}'),
    ({"devices": {"73": {"name": None, "uid_status": -2, "rate_status": -3}},
      "permission": {"framework": True, "preflight": 7}, "os_version": [15, 0, 0]},
     '{"ok":true,"outputDevice":"","outputDeviceUID":"","permission":"unknown","sampleRate":0,'
     '"tapSupported":true}'),
])
def test_info_line(tmp_path, over, expected):
    r = run_scripted(tmp_path, ["info", "ignored"], **over)
    assert r.returncode == 0
    assert r.stdout.decode("utf-8") == expected + "\n"
    assert r.stderr == b""
    assert "permission_request" not in tap.read_trace(str(tmp_path))


def test_a_scenario_nested_too_deep_is_refused(tmp_path):
    path = tmp_path / "deep.json"
    path.write_text('{"devices": {"73": ' + "[" * 100000 + "]" * 100000 + "}}")
    r = tap.run(["info"], env=tap.base_env(**{tap.SCENARIO_VAR: str(path)}))
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr.decode() == ("[audio-tap] invalid scenario: [json.exception.parse_error.101] parse error at "
                                 "byte 530: nested deeper than 512 levels\n")


@pytest.mark.parametrize("permission,args,expected,asked", [
    ({"framework": True, "preflight": 0, "request": False}, ["--request"], "authorized", False),
    ({"framework": True, "preflight": 0}, [], "authorized", False),
    ({"framework": True, "preflight": 2, "request": True}, ["x", "--request"], "authorized", True),
    ({"framework": True, "preflight": 1, "request": False}, ["--request"], "denied", True),
    ({"framework": True, "preflight": 1, "request": True}, [], "denied", False),
    ({"framework": True, "preflight": None, "request": None}, ["--request"], "denied", False),
    ({}, [], "unknown", False),
    ({}, ["--request"], "denied", False),
])
def test_permission_line(tmp_path, permission, args, expected, asked):
    r = run_scripted(tmp_path, ["permission", *args], permission=permission)
    assert r.returncode == 0
    assert r.stdout.decode() == '{"ok":true,"permission":"%s"}\n' % expected
    assert ("permission_request" in tap.read_trace(str(tmp_path))) == asked


def test_capture_refused_without_permission_creates_nothing(tmp_path):
    r = run_scripted(tmp_path, ["capture", "--rate", "16000", "--channels", "1"],
                     permission={"framework": True, "preflight": 1, "request": True})
    assert r.returncode == 4
    assert r.stderr.decode() == DENIED
    assert tap.read_trace(str(tmp_path)) == ["permission_preflight"]


@pytest.mark.parametrize("over,line,teardown", [
    ({"default_device": 0}, "Finding the default output device failed (OSStatus 560227702)", []),
    ({"default_device_status": -9}, "Reading property 1682929012 failed (OSStatus -9)", []),
    ({"devices": {"73": {"uid_status": -11}}}, "Reading property 1969841184 failed (OSStatus -11)", []),
    ({"status": {"create_tap": -12}}, "Creating the audio tap failed (OSStatus -12)", []),
    ({"tap": {"format_status": -13}}, "Reading property 1952869748 failed (OSStatus -13)",
     ["destroy_process_tap"]),
    ({"tap": {"valid": False}}, "Reading the tap format failed (OSStatus 1970171760)", ["destroy_process_tap"]),
    ({"status": {"create_aggregate": -14}}, "Creating the capture device failed (OSStatus -14)",
     ["destroy_process_tap"]),
    ({"status": {"create_io_proc": -15}}, "Creating the capture callback failed (OSStatus -15)",
     ["destroy_aggregate_device", "destroy_process_tap"]),
    ({"status": {"device_start": -16}}, "Starting capture failed (OSStatus -16)",
     ["device_stop", "destroy_io_proc", "destroy_aggregate_device", "destroy_process_tap"]),
])
def test_failing_start_exits_3_after_tearing_down(tmp_path, over, line, teardown):
    r = run_scripted(tmp_path, ["capture"], **over)
    assert r.returncode == 3
    assert r.stderr.decode() == "[audio-tap] " + line + "\n"
    assert r.stdout == b""
    calls = [c for c in tap.read_trace(str(tmp_path)) if c.startswith(("device_stop", "destroy_"))]
    assert calls == teardown


def start_capture(tmp_path, args, read=True, launcher=(), **over):
    env = tap.base_env(**tap.write_scenario(str(tmp_path), scenario(**over)))
    return tap.Capture(["capture", *args], env, read=read, launcher=launcher)


def test_pcm_skips_device_inputs_and_stops_cleanly_on_sigterm(tmp_path):
    devices = {"73": dict(SPEAKERS, input_buffers=2), "74": HEADPHONES}
    cap = start_capture(tmp_path, ["--rate", "16000", "--channels", "1"], devices=devices)
    try:
        assert cap.wait_bytes(16000, 10), cap.stderr_lines
        assert cap.stderr_lines[0] == ('[audio-tap] capturing output="Speakers" tap=48000Hz/2ch out=16000Hz/1ch'
                                       ' skipping 2 input buffer(s) of the output device')
        values = tap.samples(cap.pcm)[2000:8000]
        # The tap's 0.25 comes through; the device's full-scale inputs do not.
        assert all(abs(v - 8192) < 60 for v in values)
        cap.proc.send_signal(signal.SIGTERM)
        assert cap.finish() == 0
    finally:
        cap.kill()
    trace = tap.read_trace(str(tmp_path))
    assert "begin_activity" in trace
    assert trace[-4:] == ["device_stop", "destroy_io_proc", "destroy_aggregate_device", "destroy_process_tap"]
    assert len(cap.stderr_lines) == 1


@pytest.mark.parametrize("channels,expected", [("1", [6554]), ("2", [16384, -3277])])
def test_channels_and_down_mix(tmp_path, channels, expected):
    cap = start_capture(tmp_path, ["--rate", "22050", "--channels", channels],
                        tap={"signal": [{"dc": 0.5}, {"dc": -0.1}]})
    try:
        frame = 2 * len(expected)
        assert cap.wait_bytes(22050 * frame // 2, 10), cap.stderr_lines
        assert cap.stderr_lines[0].endswith("tap=48000Hz/2ch out=22050Hz/%sch" % channels)
        values = tap.samples(cap.pcm)
        for ch, want in enumerate(expected):
            tail = values[ch::len(expected)][2000:10000]
            assert all(abs(v - want) < 60 for v in tail), (ch, tail[:5])
        cap.proc.send_signal(signal.SIGTERM)
        assert cap.finish() == 0
    finally:
        cap.kill()


# Blocked by whatever started the helper, each still ends it.
@pytest.mark.parametrize("blocked", [False, True], ids=["as-started", "blocked-by-the-launcher"])
@pytest.mark.parametrize("signo", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_each_signal_ends_capture_with_status_0(tmp_path, signo, blocked):
    launcher = [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "inherit_launcher.py"),
                f"--block={signo.name}", "--"] if blocked else []
    cap = start_capture(tmp_path, ["--rate", "16000", "--channels", "1"], launcher=launcher)
    try:
        assert cap.wait_bytes(3200, 10)
        cap.proc.send_signal(signo)
        assert cap.finish() == 0
    finally:
        cap.kill()
    assert tap.read_trace(str(tmp_path))[-1] == "destroy_process_tap"
    assert len(cap.stderr_lines) == 1


def test_closed_reader_ends_capture_with_status_0(tmp_path):
    cap = start_capture(tmp_path, ["--rate", "16000", "--channels", "1"], read=False)
    try:
        assert cap.wait_line("capturing output=", 10)
        cap.proc.stdout.read(6400)
        cap.proc.stdout.close()
        assert cap.finish() == 0
    finally:
        cap.kill()
    assert tap.read_trace(str(tmp_path))[-1] == "destroy_process_tap"
    assert len(cap.stderr_lines) == 1  # the start line only


PR_SET_CHILD_SUBREAPER = 36


def test_parent_exit_ends_capture_with_status_0(tmp_path):
    # This test process adopts the orphaned helper, so it can read its status.
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    try:
        env = tap.base_env(**tap.write_scenario(str(tmp_path), scenario()))
        out = os.path.join(str(tmp_path), "pcm.raw")
        err = os.path.join(str(tmp_path), "stderr.txt")
        parent = subprocess.run(
            [sys.executable, "-c",
             "import subprocess, sys, time\n"
             "p = subprocess.Popen(sys.argv[1:3], stdin=subprocess.DEVNULL, stdout=open(sys.argv[3], 'wb'),"
             " stderr=open(sys.argv[4], 'wb'))\n"
             "print(p.pid, flush=True)\n"
             "time.sleep(0.8)\n",
             tap.TAP_BIN, "capture", out, err],
            capture_output=True, timeout=20, env=env)
        pid = int(parent.stdout.decode().strip())
        deadline = time.monotonic() + 10
        status = None
        while time.monotonic() < deadline:
            done, raw = os.waitpid(pid, os.WNOHANG)
            if done:
                status = raw
                break
            time.sleep(0.02)
        if status is None:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail("the helper outlived its parent")
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
        assert os.path.getsize(out) > 0
        assert "capturing output=" in open(err).read()
        assert tap.read_trace(str(tmp_path))[-1] == "destroy_process_tap"
    finally:
        libc.prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)


def test_slow_reader_loses_the_oldest_audio_with_one_line(tmp_path):
    # 100 times real time: the 5 s bound (160000 bytes) fills in a fraction of a second.
    cap = start_capture(tmp_path, ["--rate", "16000", "--channels", "1"], read=False,
                        cycle_frames=4800, cycle_ms=1)
    try:
        assert cap.wait_line("capturing output=", 10)
        time.sleep(1.0)
        cap.start_reading()
        assert cap.wait_line("reader fell behind; dropped ", 10), cap.stderr_lines
        line = next(l for l in cap.stderr_lines if "fell behind" in l)
        dropped = int(line.split("dropped ")[1].split(" bytes")[0])
        assert dropped > 0 and dropped % 2 == 0
        assert line == "[audio-tap] reader fell behind; dropped %d bytes" % dropped
        cap.proc.send_signal(signal.SIGTERM)
        assert cap.finish() == 0
    finally:
        cap.kill()


def test_device_change_restarts_capture_on_the_new_device(tmp_path):
    cap = start_capture(tmp_path, ["--rate", "16000", "--channels", "1"],
                        device_changes=[{"after_ms": 400, "default_device": 74}])
    try:
        assert cap.wait_line("capturing output=", 10, count=2), cap.stderr_lines
        assert cap.stderr_lines[1:3] == [
            "[audio-tap] default output device changed; restarting capture",
            '[audio-tap] capturing output="Headphones" tap=44100Hz/2ch out=16000Hz/1ch']
        before = cap.bytes_now()
        assert cap.wait_bytes(before + 6400, 10)  # the stream goes on
        cap.proc.send_signal(signal.SIGTERM)
        assert cap.finish() == 0
    finally:
        cap.kill()
    trace = tap.read_trace(str(tmp_path))
    assert trace.count("create_process_tap") == 2 and trace.count("destroy_process_tap") == 2


@pytest.mark.parametrize("over,line,destroyed_taps", [
    ({"device_changes": [{"after_ms": 300, "default_device": 0}]},
     "Finding the default output device failed (OSStatus 560227702)", 1),
    ({"device_changes": [{"after_ms": 300, "default_device": 74}], "status": {"create_aggregate": [0, -77]}},
     "Creating the capture device failed (OSStatus -77)", 2),
])
def test_failed_restart_exits_3_after_tearing_down(tmp_path, over, line, destroyed_taps):
    cap = start_capture(tmp_path, ["--rate", "16000", "--channels", "1"], **over)
    try:
        assert cap.finish(timeout=10) == 3
    finally:
        cap.kill()
    assert cap.stderr_lines[-2:] == ["[audio-tap] default output device changed; restarting capture",
                                     "[audio-tap] " + line]
    trace = tap.read_trace(str(tmp_path))
    assert trace.count("create_process_tap") == destroyed_taps
    assert trace.count("destroy_process_tap") == destroyed_taps


def test_parent_already_gone_stops_at_once_with_status_0(tmp_path):
    # As the first process of a new process-id namespace the helper has no
    # parent it can see (parent id 0).
    env = tap.base_env(**tap.write_scenario(str(tmp_path), scenario()))
    probe = subprocess.run(["unshare", "--pid", "--fork", "true"], capture_output=True, timeout=10)
    if probe.returncode != 0:
        pytest.skip("no process-id namespaces here")
    r = subprocess.run(["unshare", "--pid", "--fork", tap.TAP_BIN, "capture", "--rate", "16000"],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=20, env=env)
    assert r.returncode == 0
    assert r.stdout == b""
    assert r.stderr.decode() == '[audio-tap] capturing output="Speakers" tap=48000Hz/2ch out=16000Hz/2ch\n'
    assert tap.read_trace(str(tmp_path))[-4:] == ["device_stop", "destroy_io_proc", "destroy_aggregate_device",
                                                  "destroy_process_tap"]
