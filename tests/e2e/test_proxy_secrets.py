"""A proxy's password never reaches standard error, whichever variable names
the proxy: libcurl quotes a proxy URL whole in its error texts, and the AI
step prints them. The session is saved all the same."""
import os

import pytest

from fake_cloud import LoopbackCA
from fake_provider import token
from transcribe_rig import rigs  # noqa: F401 (the fixture)
from transcribe_rig import Rig, caption_once, pcm_tone, write_wav

pytestmark = pytest.mark.skipif(not os.environ.get("TIRSANO_BACKEND_BIN"), reason="needs TIRSANO_BACKEND_BIN")

PROXY_VARIABLES = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                   "no_proxy", "NO_PROXY")


@pytest.mark.parametrize("variable,cloud_tls,password", [
    ("http_proxy", False, "ProxyPass123"),
    ("https_proxy", True, "ProxyPass123"),
    ("HTTPS_PROXY", True, "ProxyPass123"),
    ("ALL_PROXY", False, "ProxyPass123"),
    # A quote and a bracket, which libcurl's quoting of the URL leaves as
    # they are: the password's end is in doubt, and it goes all the same.
    ("http_proxy", False, "Proxy')Pass123"),
])
def test_a_proxy_password_stays_off_standard_error(rigs, tmp_path, variable, cloud_tls, password):
    ca = LoopbackCA() if cloud_tls else None
    try:
        r = Rig(scripts=[caption_once([token("Hello", 100, 400)])], tls_ca=ca)
        rigs.append(r)
        # Only the variable of the case; none from the machine running the test.
        env = {name: None for name in PROXY_VARIABLES}
        env[variable] = f"gopher://puser:{password}@127.0.0.1:70"
        if ca:
            env["SSL_CERT_FILE"] = ca.ca_cert
        wav = write_wav(str(tmp_path / "a.wav"), pcm_tone(2000))
        b = r.start(["--input-source", "file", "--file-path", wav, "--save-transcription",
                     "--generate-ai-save-metadata"], **env)
        b.wait_for(lambda e: e.get("live_final_token_total") == 1, timeout=20)
        assert r.stop_and_wait(timeout=30) == 0
        # The proxy was used, and its failure told without the user information.
        assert ("[warn] Skipping AI saved-session metadata: Couldn't connect to server: "
                "Unsupported proxy scheme for 'gopher://127.0.0.1:70'") in b.stderr_lines
        assert not [l for l in b.stderr_lines + b.lines if "Proxy" in l or "Pass123" in l or "puser" in l]
        _, chunks, saves_list, _ = r.saved()
        assert [c["text"] for c in chunks] == ["Hello"]
        assert "ai_title" not in saves_list[0]
    finally:
        if ca:
            ca.cleanup()
