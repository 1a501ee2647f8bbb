"""The translate mode from the command line to a saved session, with file
input: the provider start request in its one-way, two-way and plain forms,
caption lines of every kind ("append", "noop", "rebase") byte for byte, the
raw translation log, the finals of a finished message, translated-only saves
and bad command lines. (Its reconnect offset: test_transcribe_timeline.py.)"""
import json
import os
import re

import pytest

from fake_provider import token
from transcribe_rig import rigs  # noqa: F401 (the fixture)
from transcribe_rig import caption_once, Rig, pcm_tone, write_wav

pytestmark = pytest.mark.skipif(not os.environ.get("TIRSANO_BACKEND_BIN"), reason="needs TIRSANO_BACKEND_BIN")


def tr(text, start, end, final=True, **extra):
    """A translated token of speaker 1."""
    return token(text, start, end, final=final, speaker="1", language="es", translation_status="translation",
                 **extra)


HEL = token("Hel", 100, 300, speaker="1")
LO_NF = token("lo", 300, 400, final=False, speaker="1")
HELLO = token("Hello", 100, 450, speaker="1")
HOLA = tr("Hola", 100, 450)
WORLD = token(" world.", 500, 900, speaker="1")
MUNDO = tr(" mundo.", 500, 900)
NEXT_NF = token(" Next", 1300, 1400, final=False, speaker="1")
ODD_NF = {"text": "?", "start_ms": "soon", "is_final": False}
BYE = token(" Bye", 1000, 1200, speaker="1")
ADIOS = tr(" Adi\u00f3s", 1000, 1200)

M1 = {"tokens": [HEL, LO_NF], "final_audio_proc_ms": 300, "total_audio_proc_ms": 400}
M2 = {"tokens": ["junk", ODD_NF]}
M3 = {"tokens": [HELLO, HOLA]}
M4 = {"tokens": [WORLD, MUNDO, NEXT_NF]}
M5 = {"tokens": [BYE, ADIOS], "finished": True}
ODD = [1, 2]  # parsed but not an object: logged, then skipped


def line(kind, non_final, total, **payload):
    """The exact caption line."""
    d = {"schema": "v2", "kind": kind, "non_final": non_final, "live_final_token_total": total}
    d.update(payload)
    return json.dumps(d)


def one_way_request(key="provider-key-1", **extra):
    req = {"api_key": key, "audio_format": "pcm_s16le", "sample_rate": 16000, "num_channels": 1,
           "model": "stt-rt-v6", "enable_endpoint_detection": False, "enable_speaker_diarization": False,
           "enable_language_identification": False, "language_hints": ["en"],
           "translation": {"type": "one_way", "target_language": "es", "source_languages": ["*"]}}
    req.update(extra)
    return req


async def captions_script(conn):
    # Each answer waits until the audio clock is well past its tokens, so the
    # decoder-bias estimate is 0 and times pass as sent.
    await conn.start_request()
    await conn.audio_ms(800)
    for m in (M1, M2, ODD):
        await conn.send(m)
    await conn.audio_ms(1000)
    for m in (M3, M4):
        await conn.send(m)
    await conn.audio_ms(1500)
    await conn.send(M5)
    await conn.wait_client_close()


def test_one_way_run_to_a_translated_only_save(rigs, tmp_path):
    r = Rig(scripts=[captions_script], mode="translate")
    rigs.append(r)
    wav = write_wav(str(tmp_path / "talk.wav"), pcm_tone(3000))
    b = r.start(["--input-source", "file", "--file-path", wav, "--enable-translation", "--save-transcription",
                 "--save-translated-only", "--debug-raw-log", "--record-audio", "--audio-save-format", "wav"])
    # The finished message ends the connection at once; the next one opens.
    c1 = r.provider.wait_connections(2, timeout=20)
    b.wait_for(lambda e: e.get("live_final_token_total") == 6)
    # A stop before its start request went out would rightly give it up.
    c1.wait_texts(1)
    assert r.stop_and_wait() == 0
    c0 = r.provider.connections[0]

    assert c0.frames[0][2] == json.dumps(one_way_request())
    assert c0.headers["authorization"] == "Bearer provider-key-1"
    # The second start request keeps the translation object and carries the
    # spoken transcript so far, never its translation.
    assert json.loads(c1.texts()[0]) == one_way_request(
        "provider-key-2", context={"text": "Recent conversation transcript:\nHello world. Bye"})

    assert r.deltas() == [
        line("append", [LO_NF], 1, finalized_added=[HEL]),
        line("noop", [ODD_NF], 1),
        line("rebase", [], 2, rebase_from_ms=100, rebased_finals=[HELLO, HOLA]),
        line("append", [NEXT_NF], 4, finalized_added=[WORLD, MUNDO]),
        line("append", [], 6, finalized_added=[BYE, ADIOS]),
    ]
    assert not [l for l in r.stdout_without_progress() if not l.startswith('{"schema"')]

    # The raw log: every message as received, then as shown.
    logs = os.path.join(r.home.appdata, "tirsano", "logs")
    (name,) = os.listdir(logs)
    assert re.fullmatch(r"raw_translation_\d{8}_\d{6}\.jsonl", name)
    assert f"[debug] raw translation log: {os.path.join(logs, name)}" in b.stderr_lines
    mta = {"active": True, "decoder_bias_ms": 0, "base_ms": 0}

    def rebased(m, prefix, suffix):
        data = {k: (None if k == "tokens" else v) for k, v in m.items()}
        data.update(mta=mta, tokens_prefix_len=prefix, tokens_suffix=suffix)
        return {"type": "rebased", "data": data}

    expected = []
    for m, prefix, suffix in ((M1, 0, M1["tokens"]), (M2, 0, M2["tokens"]), (M3, 0, M3["tokens"]),
                              (M4, 0, M4["tokens"]), (M5, 0, M5["tokens"])):
        expected += [{"type": "server", "data": m}, rebased(m, prefix, suffix)]
        if m is M2:
            expected.append({"type": "server", "data": ODD})
    with open(os.path.join(logs, name), "rb") as f:
        assert f.read().decode("ascii").splitlines() == [json.dumps(x) for x in expected]

    # Only the translation is saved, and the entry says so.
    raw, chunks, saves_list, files = r.saved()
    assert chunks == [{"speaker": "1", "language": "es", "start_ms": 100, "end_ms": 1200,
                       "text": "Hola mundo. Adi\u00f3s"}]
    assert saves_list[0]["hasTranslations"] is True
    assert not [l for l in b.stderr_lines if l.startswith("[warn]")]


@pytest.mark.parametrize("args,translation", [
    (["--enable-translation", "--translation-type", "two_way", "--translation-language-a", "en",
      "--translation-language-b", "de", "--translation-target-language", "fr"],
     {"type": "two_way", "language_a": "en", "language_b": "de"}),
    (["--enable-translation", "--translation-type", "Two_Way", "--translation-source-languages", "en", "ja"],
     {"type": "Two_Way", "target_language": "es", "source_languages": ["en", "ja"]}),
    (["--translation-type", "two_way", "--translation-target-language", "fr"], None),
])
def test_start_request_forms(rigs, tmp_path, args, translation):
    r = Rig(mode="translate")
    rigs.append(r)
    wav = write_wav(str(tmp_path / "a.wav"), pcm_tone(1000))
    context = {"text": "Caf\u00e9 talk", "terms": ["Tirsano"]}
    b = r.start(["--input-source", "file", "--file-path", wav, "--language-hints", "en", "de",
                 "--language-hints-strict", "--enable-speaker-diarization", *args,
                 "--context-json", json.dumps(context)])
    conn = r.provider.wait_connections(1)
    b.wait_for(lambda e: e.get("event") == "progress" and e.get("current_ms", 0) > 0)
    assert r.stop_and_wait() == 0
    expected = {"api_key": "provider-key-1", "audio_format": "pcm_s16le", "sample_rate": 16000, "num_channels": 1,
                "model": "stt-rt-v6", "enable_endpoint_detection": False, "enable_speaker_diarization": True,
                "enable_language_identification": False, "language_hints": ["en", "de"],
                "language_hints_strict": True}
    if translation is not None:
        expected["translation"] = translation
    expected["context"] = context
    assert conn.frames[0][2] == json.dumps(expected)


@pytest.mark.parametrize("flags,warning,has_translations", [
    ([], "[warn] Translated-only save needs translation enabled; saving the spoken transcript instead", False),
    (["--enable-translation"], "[warn] No translated text to save; saving the spoken transcript instead", True),
])
def test_translated_only_save_without_translations_keeps_the_speech(rigs, tmp_path, flags, warning,
                                                                   has_translations):
    r = Rig(scripts=[caption_once([HELLO, WORLD], after_ms=600)], mode="translate")
    rigs.append(r)
    wav = write_wav(str(tmp_path / "a.wav"), pcm_tone(1500))
    b = r.start(["--input-source", "file", "--file-path", wav, "--save-transcription", "--save-translated-only",
                 *flags])
    b.wait_for(lambda e: e.get("live_final_token_total") == 2)
    assert r.stop_and_wait() == 0
    _, chunks, saves_list, _ = r.saved()
    assert [c["text"] for c in chunks] == ["Hello world."]
    assert saves_list[0]["hasTranslations"] is has_translations
    assert [l for l in b.stderr_lines if l.startswith("[warn]")] == [warning]


@pytest.mark.parametrize("args", [
    ["--language-hard-filter"],
    ["--translation-type", "-x"],
    ["--translation-source-languages"],
    ["--translation-source-languages", "--enable-translation"],
    ["--file-path", "--disable-mta"],
    ["--input-source", "Computer"],
    ["--audio-save-format", "m4a"],
    ["--enable-translation", "stray"],
])
def test_bad_command_lines_exit_2(home, args):
    res = home.run(["translate", *args], timeout=15)
    assert res.returncode == 2
    assert res.stdout == b""
    assert b"usage:" in res.stderr
