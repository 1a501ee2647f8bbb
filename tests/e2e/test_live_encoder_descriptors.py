"""The live encoder of a microphone run starts with only its standard
descriptors, though the sound library opens descriptors of its own without
close-on-exec. A file of its own: its sound server makes it one of the
heavy end-to-end files, and the rest of test_machine_state.py is not."""
import os

import pytest

from backend_proc import LiveBackend
from pulse_server import PulseServer, have_pulseaudio
from test_machine_state import HELLO, STOP_TO_EXIT_S, assert_encoder_holds_only_its_own, encoder_pid, saved_entry
from transcribe_rig import rigs  # noqa: F401 (the fixture)
from transcribe_rig import Rig, caption_once

pytestmark = pytest.mark.skipif(not os.environ.get("TIRSANO_BACKEND_BIN"), reason="needs TIRSANO_BACKEND_BIN")


@pytest.mark.skipif(not have_pulseaudio(), reason="pulseaudio is not installed")
def test_the_live_encoder_of_a_microphone_run_gets_only_its_standard_descriptors(rigs, tmp_path):
    pulse = PulseServer(sinks=(("tirsano_mic", "Microphone", 48000),))
    try:
        pulse.pactl("set-default-source", "tirsano_mic.monitor")
        rig = Rig(scripts=[caption_once([HELLO], after_ms=200)])
        rigs.append(rig)
        argv = [rig.mode, "--input-source", "microphone", "--save-transcription", "--record-audio"]
        b = rig.backend = LiveBackend(rig.home, argv, rig.env(**pulse.env()))
        b.wait_for(lambda e: e.get("live_final_token_total") == 1, timeout=20)
        encoder = encoder_pid(b)
        assert_encoder_holds_only_its_own(rig, encoder)
        assert rig.stop_and_wait(STOP_TO_EXIT_S) == 0
        assert saved_entry(rig)["audio_file"].endswith(".m4a")
    finally:
        pulse.stop()
