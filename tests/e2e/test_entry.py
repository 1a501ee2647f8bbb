"""The backend's entry: mode words, usage line, statuses, argument hand-over
and the streaming modes' .env and network-preference set-up."""
import subprocess

import pytest

from backend_proc import BACKEND_BIN, BackendHome

USAGE = b"Usage: tirsano_backend <transcribe|translate|audio-test|list-audio-devices> [...args]\n"


@pytest.mark.parametrize("args", [[], [""], ["   "], ["transcriber"], ["trans"], ["transcribe-now"], ["help"]])
def test_unknown_words_give_the_usage_line(home, args):
    r = home.run(args)
    assert r.returncode == 2
    assert r.stderr == USAGE
    assert r.stdout == b""


@pytest.mark.parametrize("word", [" Transcribe ", "caption", "CAPTIONING", "TRANSLATION", "translate"])
def test_streaming_words_load_the_streaming_setup(home, word):
    r = home.run([word, "--help"])
    # The streaming set-up runs before the mode: its network line comes first.
    assert r.stderr.startswith(b"[net] dual-stack (IPv4 preferred)\n")


@pytest.mark.parametrize("word", ["Devices", "audio-devices", "list-audio-devices", "audio-test", "audiotest",
                                  "test-audio"])
def test_device_modes_run_no_streaming_setup(word):
    h = BackendHome(dotenv="TIRSANO_NET_PREFERENCE=ipv6\n")
    try:
        r = h.run([word, "--device-name", "nothing-matches-this"], timeout=30)
        assert b"[net]" not in r.stderr
    finally:
        h.cleanup()


@pytest.mark.parametrize("dotenv,env,line", [
    ("TIRSANO_NET_PREFERENCE=ipv6\n", {}, b"[net] forcing IPv6 (TIRSANO_NET_PREFERENCE=ipv6)"),
    ("export TIRSANO_NET_PREFERENCE='dual-v6first'\n", {}, b"[net] dual-stack (IPv6 preferred)"),
    ("TIRSANO_NET_PREFERENCE=ipv6\n", {"TIRSANO_NET_PREFERENCE": "dual"}, b"[net] dual-stack (IPv4 preferred)"),
    ("TIRSANO_FORCE_IPV4=yes\nTIRSANO_NET_PREFERENCE=ipv6\n", {}, b"[net] forcing IPv4 (TIRSANO_NET_PREFERENCE=ipv4)"),
])
def test_dotenv_next_to_the_program_sets_the_network_preference(dotenv, env, line):
    h = BackendHome(dotenv=dotenv)
    try:
        r = h.run(["transcribe", "--help"], **env)
        assert r.stderr.splitlines()[0] == line
    finally:
        h.cleanup()


def test_optional_libraries_are_not_linked_in():
    # Loaded on first use, so a run that never needs them starts without them
    # and everything they bring along.
    dynamic = subprocess.run(["readelf", "-d", BACKEND_BIN], capture_output=True, text=True, check=True).stdout
    needed = [line for line in dynamic.splitlines() if "(NEEDED)" in line]
    assert needed, dynamic
    for name in ["libcurl", "libportaudio", "libsoxr", "libsndfile", "libicu", "libstdc++"]:
        assert not [line for line in needed if name in line], name


SHARED_HEAD = ["--enable-endpoint-detection", "--enable-speaker-diarization", "--save-transcription",
               "--record-audio", "--language-hints", "--language-hints-strict"]
RUN_OPTIONS = ["--enable-keepalive", "--debug-raw-log", "--disable-mta", "--generate-ai-save-metadata",
               "--input-source", "--file-path", "--audio-save-format"]
DEVICE_OPTIONS = ["--input-device-name", "--output-device-name", "--context-json"]
MODE_OPTIONS = {
    "transcribe": SHARED_HEAD + ["--language-hard-filter", "--enable-language-identification",
                                 "--enable-translation"] + RUN_OPTIONS + DEVICE_OPTIONS,
    "translate": SHARED_HEAD + ["--enable-language-identification", "--enable-translation", "--translation-type",
                                "--translation-language-a", "--translation-language-b",
                                "--translation-target-language", "--translation-source-languages"]
    + RUN_OPTIONS + ["--save-translated-only"] + DEVICE_OPTIONS,
    "audio-test": ["--input-source", "--device-name"],
}
# What the line of an option with a value shows: the value's name, and its
# values and default.
VALUE_LINES = {
    "--language-hints": ("CODE ...", ["default: en"]),
    "--input-source": ("SOURCE", ["computer", "microphone", "default: computer"]),
    "--file-path": ("PATH", ["WAV"]),
    "--audio-save-format": ("FORMAT", ["aac or wav", "default: aac"]),
    "--translation-type": ("TYPE", ["one_way", "two_way", "default: one_way"]),
    "--translation-target-language": ("CODE", ["default: es"]),
    "--translation-source-languages": ("CODE ...", ["default: any"]),
    "--device-name": ("NAME", ["default"]),
}


# Whatever word chose the mode, its usage names the program and the mode, so
# the line shown runs as written; so does a refused command line's.
@pytest.mark.parametrize("word,mode", [
    ("transcribe", "transcribe"), ("Caption", "transcribe"), ("captioning", "transcribe"),
    ("translate", "translate"), ("TRANSLATION", "translate"),
    ("audio-test", "audio-test"), ("audiotest", "audio-test"), ("test-audio", "audio-test"),
])
def test_usage_names_the_program_and_the_mode(home, word, mode):
    r = home.run([word, "--help"])
    assert r.returncode == 0
    assert f"Usage: {home.binary} {mode} [OPTIONS]" in r.stdout.decode().splitlines()
    r = home.run([word, "--no-such-option"])
    assert r.returncode == 2
    assert f"usage: {home.binary} {mode} [options]\n" in r.stderr.decode()


@pytest.mark.parametrize("word", sorted(MODE_OPTIONS))
def test_help_gives_each_option_a_line_of_what_it_does(home, word):
    r = home.run([word, "--help"])
    assert r.returncode == 0
    lines = r.stdout.decode().splitlines()
    assert f"Usage: {home.binary} {word} [OPTIONS]" in lines
    rows = [line for line in lines if line.startswith("  --")]
    assert [row.split()[0] for row in rows] == MODE_OPTIONS[word]
    # One column of entries, then what each option does, on the same line.
    (help_row,) = [line for line in lines if line.startswith("  -h,--help")]
    column = help_row.index("Print this help")
    for row in rows:
        name, _, value = row[:column].strip().partition(" ")
        does = row[column:]
        assert row[column - 1] == " " and not does.startswith(" ") and len(does.split()) >= 3, row
        if name in VALUE_LINES:
            value_name, fragments = VALUE_LINES[name]
            assert value == value_name, row
            assert all(f in does for f in fragments), row
