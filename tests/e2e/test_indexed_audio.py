"""The count of recorded frames a provider never got, silence included:
the engine lets go whole chunks, silence as well, and tells all of it."""
import array

import pytest

from indexed_audio import unreached


def pcm(*parts):
    """Frames from parts: a range of numbers, or an int of silent frames."""
    out = array.array("I")
    for p in parts:
        out.extend(p if isinstance(p, range) else [0] * p)
    return out


def msgs(*parts):
    return [pcm(p).tobytes() for p in parts]


R1, R2, R3 = range(1, 11), range(11, 21), range(21, 31)

CASES = [
    # (name, recording, connections' messages, unreached frames)
    ("all received", pcm(R1, R2), [msgs(R1, R2)], 0),
    ("numbers let go", pcm(R1, R2, R3), [msgs(R1, R3)], 10),
    ("silence received", pcm(R1, 5, R2), [msgs(R1, 5, R2)], 0),
    ("silence let go between runs", pcm(R1, 5, R2), [msgs(R1, R2)], 5),
    ("silence and numbers let go", pcm(R1, 5, R2, 5, R3), [msgs(R1, R3)], 20),
    # Which of the two silences came is not known; how much was let go is.
    ("a skip before silence", pcm(R1, 5, R2, 5, R3), [msgs(R1, 5, R3)], 15),
    ("silence inside a message", pcm(R1, 5, R2), [[pcm(R1, 5, R2).tobytes()]], 0),
    ("leading silence received", pcm(4, R1), [msgs(4, R1)], 0),
    ("leading silence let go", pcm(4, R1), [msgs(R1)], 4),
    ("trailing silence received", pcm(R1, 6), [msgs(R1, 6)], 0),
    ("silence the recording holds nowhere there", pcm(R1, R2), [msgs(R1, 3, R2)], 0),
    ("a second connection sends some again", pcm(R1, 5, R2, R3), [msgs(R1, 5, R2), msgs(R2, R3)], 0),
    ("the second connection's start let go", pcm(R1, 5, R2, R3), [msgs(R1), msgs(R3)], 15),
]


@pytest.mark.parametrize("recording,connections,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_unreached(recording, connections, expected):
    assert unreached(recording, connections) == expected
