"""list-audio-devices: one line on standard output, status 0 or 1."""
import json
import os

import pytest

from audio_session_script import device, write_deep_script, write_session
from pulse_server import PulseServer, have_pulseaudio


def run_devices(home, env, *extra_args):
    r = home.run(["list-audio-devices", *extra_args], timeout=30, **env)
    lines = r.stdout.decode().splitlines()
    assert len(lines) == 1, r
    return r, lines[0]


def test_four_device_example_exact_line(home):
    # A microphone, speakers S, a headset T with both directions, a device
    # without channels; a device of another host API and the loopback
    # entries never show.
    env, _ = write_session(home.dir, [
        device("Built-in Microphone", inputs=1),
        device("S", outputs=2),
        device("  Headset  T ", inputs=1, outputs=2),
        device("Nothing"),
        device("Other API Mic", inputs=2, host_api=1),
    ], host_apis=[{"type": 5, "name": "Core Audio", "defaultInputDevice": 0, "defaultOutputDevice": 1},
                  {"type": 8, "name": "ALSA", "defaultInputDevice": 4, "defaultOutputDevice": -1}])
    r, line = run_devices(home, env, "--ignored-option")
    assert r.returncode == 0
    assert r.stderr == b""
    assert line == (
        '{"ok": true, "inputDevices": ['
        '{"deviceId": "default", "label": "Built-in Microphone", "kind": "audioinput", "index": 0, "isDefault": true}, '
        '{"deviceId": "audioinput:0", "label": "Built-in Microphone", "kind": "audioinput", "index": 0, "isDefault": false}, '
        '{"deviceId": "audioinput:2", "label": "Headset  T", "kind": "audioinput", "index": 2, "isDefault": false}], '
        '"outputDevices": ['
        '{"deviceId": "default", "label": "S", "kind": "audiooutput", "index": 1, "isDefault": true}, '
        '{"deviceId": "audiooutput:1", "label": "S", "kind": "audiooutput", "index": 1, "isDefault": false}, '
        '{"deviceId": "audiooutput:2", "label": "Headset  T", "kind": "audiooutput", "index": 2, "isDefault": false}]}')


@pytest.mark.parametrize("devices,default_input,expected", [
    ([], -1, '{"ok": true, "inputDevices": [], "outputDevices": []}'),
    # No default input: the list starts with the first input, none is default.
    ([device("Mic \u00e9\u65e5", inputs=1)], -1,
     '{"ok": true, "inputDevices": [{"deviceId": "audioinput:0", "label": "Mic \\u00e9\\u65e5", '
     '"kind": "audioinput", "index": 0, "isDefault": false}], "outputDevices": []}'),
])
def test_edge_lists(home, devices, default_input, expected):
    env, _ = write_session(home.dir, devices, default_input=default_input, default_output=-1)
    r, line = run_devices(home, env)
    assert r.returncode == 0
    assert line == expected


@pytest.mark.parametrize("script,error", [
    ({"init_error": "PortAudio failed to start"}, "PortAudio failed to start"),
    ({"host_apis": []}, "Host API not found"),
    ({"device_count_error": "device count unavailable"}, "device count unavailable"),
])
def test_failures_are_one_line_on_stdout_and_status_1(home, script, error):
    env, _ = write_session(home.dir, [device("Mic", inputs=1)], **script)
    r, line = run_devices(home, env)
    assert r.returncode == 1
    assert json.loads(line) == {"ok": False, "error": error}
    assert list(json.loads(line)) == ["ok", "error"]
    assert r.stderr == b""


def test_a_script_nested_too_deep_is_refused(home):
    path = write_deep_script(home.dir)
    r, line = run_devices(home, {"TIRSANO_TEST_AUDIO_SESSION": path})
    assert r.returncode == 1
    reply = json.loads(line)
    assert reply["ok"] is False
    assert reply["error"].startswith("invalid audio session script " + path + ": ")
    assert "nested deeper than 512 levels" in reply["error"]
    assert r.stderr == b""


@pytest.mark.skipif(not have_pulseaudio(), reason="pulseaudio is not installed")
def test_real_portaudio_devices_through_a_private_sound_server(home):
    server = PulseServer(sinks=(("tirsano_spk", "Speakers", 48000),))
    try:
        r, line = run_devices(home, server.env())
    finally:
        server.stop()
    assert r.returncode == 0, r
    assert r.stderr == b""  # the host APIs' probing noise stays out of our diagnostics
    listing = json.loads(line)
    assert listing["ok"] is True
    for kind, key in (("audioinput", "inputDevices"), ("audiooutput", "outputDevices")):
        entries = listing[key]
        assert entries and entries[0]["deviceId"] == "default" and entries[0]["isDefault"] is True
        assert [e for e in entries if e["isDefault"]] == [entries[0]]
        assert all(e["kind"] == kind for e in entries)
        # The default device is listed again at its own place.
        assert any(e["deviceId"] == f"{kind}:{entries[0]['index']}" for e in entries[1:])
        labels = {e["label"] for e in entries}
        assert "pulse" in labels, entries
        assert not any(l.endswith("[Loopback]") for l in labels)
