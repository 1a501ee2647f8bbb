"""Scripted audio sessions for the backend's device layer: a JSON file named
by TIRSANO_TEST_AUDIO_SESSION replaces PortAudio with these host APIs and
devices; each stream the backend opens is logged as one JSON line."""
import json
import os

CORE_AUDIO = 5
FAKE_TAP = os.path.join(os.environ.get("TIRSANO_FIXTURES_DIR", ""), "audio_tap", "fake_audio_tap.py")


def device(name, inputs=0, outputs=0, rate=48000.0, host_api=0, **extra):
    d = {"name": name, "hostApi": host_api, "maxInputChannels": inputs, "maxOutputChannels": outputs,
         "defaultSampleRate": rate}
    d.update(extra)
    return d


def write_session(folder, devices, default_input=0, default_output=1, host_apis=None, **extra):
    """Writes the script; returns (environment for the backend, open-log path)."""
    if host_apis is None:
        host_apis = [{"type": CORE_AUDIO, "name": "Core Audio", "defaultInputDevice": default_input,
                      "defaultOutputDevice": default_output}]
    log = os.path.join(folder, "opens.jsonl")
    script = {"host_apis": host_apis, "devices": devices, "open_log": log, **extra}
    path = os.path.join(folder, "session.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(script, f)
    return {"TIRSANO_TEST_AUDIO_SESSION": path}, log


def write_deep_script(folder):
    """A script whose devices nest 100,000 levels deep; returns its path."""
    path = os.path.join(folder, "deep.json")
    with open(path, "w", encoding="utf-8") as f:
        f.write('{"devices": ' + "[" * 100000 + "]" * 100000 + "}")
    return path


def opened(log):
    """The streams opened so far, in order."""
    if not os.path.exists(log):
        return []
    with open(log, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]
