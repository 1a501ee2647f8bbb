"""Audio whose every frame carries its own number, 16-bit stereo: the low
half of the number in the first channel, the high half in the second (read
as one little-endian 32-bit word a frame). What a provider received is then
counted against the recording exactly: frames received twice, frames never
received. Numbers start at 1, so silence (0) counts as no frame."""
import array
import sys
import wave

assert sys.byteorder == "little" and array.array("I").itemsize == 4

CHANNELS = 2
FRAME_BYTES = 4


def write_indexed_wav(path, seconds, rate):
    """A WAV file of `seconds` of numbered frames, written a second at a time."""
    with wave.open(path, "wb") as w:
        w.setnchannels(CHANNELS)
        w.setsampwidth(2)
        w.setframerate(rate)
        for s in range(int(seconds)):
            w.writeframes(array.array("I", range(1 + s * rate, 1 + (s + 1) * rate)).tobytes())
    return path


def frame_numbers(pcm):
    return array.array("I", pcm[:len(pcm) - len(pcm) % FRAME_BYTES])


def runs(numbers):
    """[start, end) runs of consecutive frame numbers, in order; silence
    (0) is left out."""
    out = []
    i, n = 0, len(numbers)
    while i < n:
        if numbers[i] == 0:
            i += 1
            continue
        start = numbers[i]
        # A whole run at once when the rest is one (the usual case).
        length = n - i
        if numbers[n - 1] == start + length - 1 and numbers[i:] == array.array("I", range(start, start + length)):
            out.append((start, start + length))
            break
        j = i + 1
        while j < n and numbers[j] == numbers[j - 1] + 1:
            j += 1
        out.append((start, numbers[j - 1] + 1))
        i = j
    return out


def message_runs(messages):
    """The runs of a connection's binary messages (each message checked on
    its own: a chunk is a run unless it was cut)."""
    out = []
    for m in messages:
        out += runs(frame_numbers(m))
    return out


def tally(recorded, received):
    """(frames of `recorded` never in `received`, frames received more than
    once), both lists of runs."""
    edges = {}
    for start, end in received:
        edges[start] = edges.get(start, 0) + 1
        edges[end] = edges.get(end, 0) - 1
    points = sorted(edges)
    # Coverage between consecutive points.
    covered = []  # (start, end, times)
    times = 0
    for a, b in zip(points, points[1:]):
        times += edges[a]
        if b > a:
            covered.append((a, b, times))
    twice = sum(b - a for a, b, t in covered if t >= 2)
    missing = 0
    for start, end in recorded:
        seen = sum(max(0, min(end, b) - max(start, a)) for a, b, t in covered if t >= 1 and a < end and b > start)
        missing += (end - start) - seen
    return missing, twice


def placed_runs(numbers):
    """The runs of `numbers` with where each begins among all its frames,
    silence included: [(start, end, at)]."""
    out = []
    at = 0
    for start, end in runs(numbers):
        at = numbers.index(start, at)
        out.append((start, end, at))
        at += end - start
    return out


def place_of(placed, number):
    """Frames of the audio (silence included) before frame `number`; none
    when it does not hold it."""
    for start, end, at in placed:
        if start <= number < end:
            return at + number - start
    return None
