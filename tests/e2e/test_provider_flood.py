"""A provider that talks fast while a file plays: 300 messages of one final
word a second for 20 s. Every word is printed as it comes and saved, and a
stop right after the flood ends the run within the stop's time."""
import os
import time

import pytest

from flood_provider import Flood, final_word_lines, word
from raw_provider import RawProvider
from transcribe_rig import Rig, pcm_silence, write_wav

pytestmark = pytest.mark.skipif(not os.environ.get("TIRSANO_BACKEND_BIN"), reason="needs TIRSANO_BACKEND_BIN")

RATE = 300
SECONDS = 20
# The stop takes well under a second on a quiet machine; the bound leaves
# room for a loaded one with two cores.
STOP_LIMIT_S = 4.0


def test_every_word_of_a_flood_is_printed_as_it_comes_and_saved():
    count = RATE * SECONDS
    flood = Flood(count, rate=RATE, after_audio_bytes=3200)
    rig = Rig(provider=RawProvider([flood], lifetime_s=90).start())
    try:
        wav = write_wav(os.path.join(rig.home.dir, "in.wav"), pcm_silence((SECONDS + 10) * 1000))
        b = rig.start(["--input-source", "file", "--file-path", wav, "--save-transcription"])
        assert flood.finished.wait(SECONDS + 30), "the flood did not end"
        # Each word shows as it comes, so the last one follows the last send
        # at once.
        deadline = time.monotonic() + 5
        while len(final_word_lines(b.lines)) < count and time.monotonic() < deadline:
            time.sleep(0.02)
        shown = final_word_lines(b.lines)
        assert len(shown) == count, f"{count - len(shown)} of {count} words not shown"
        half = flood.sent_at[count // 2]
        assert b.line_times[shown[count // 2]] - half < 2.0, "the words came late while the file played"

        stopped_at = time.monotonic()
        b.send("__STOP__")
        assert b.wait_exit(30) == 0
        took = time.monotonic() - stopped_at
        print(f"[flood] stop->exit {took:.2f} s")
        assert took < STOP_LIMIT_S, took

        _, chunks, _, _ = rig.saved()
        saved_words = " ".join(c["text"] for c in chunks).split()
        assert saved_words == [word(i) for i in range(count)]
        assert rig.provider.connections[0].audio_len > 0
    finally:
        rig.close()
