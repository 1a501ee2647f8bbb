"""Audio whose every frame carries its own number, 16-bit stereo: the low
half of the number in the first channel, the high half in the second (read
as one little-endian 32-bit word a frame). What a provider received is then
counted against the recording exactly: frames received twice, frames never
received. Numbers start at 1, so silence (0) counts as no frame."""
import array
import bisect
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


def _segments(messages):
    """A connection's messages as one sequence of pieces: ("run", start,
    end) for numbered frames, ("silence", length) for frames of silence."""
    out = []
    for m in messages:
        numbers = frame_numbers(m)
        i, n = 0, len(numbers)
        # A whole message of one run at once (the usual case).
        if n and numbers[0] and numbers == array.array("I", range(numbers[0], numbers[0] + n)):
            out.append(("run", numbers[0], numbers[0] + n))
            continue
        while i < n:
            j = i
            if numbers[i] == 0:
                while j < n and numbers[j] == 0:
                    j += 1
                out.append(("silence", j - i))
            else:
                j = i + 1
                while j < n and numbers[j] == numbers[j - 1] + 1:
                    j += 1
                out.append(("run", numbers[i], numbers[j - 1] + 1))
            i = j
    return out


def unreached(numbers, connections):
    """Frames of the recording `numbers` (silence included) that no
    connection brought; `connections` holds each connection's binary
    messages in the order received. The engine lets go whole chunks, of
    silence too (where a sound server under load fell behind its player),
    and tells all it let go, so silence counts here as well. A numbered run
    is placed by its numbers; silence, which carries none, by its
    neighbours in the connection: right after the run before it, else right
    before the run after it, where the recording holds that much silence
    there. Silence that fits nowhere counts as unreached."""
    placed = placed_runs(numbers)
    starts = [start for start, _, _ in placed]
    total = len(numbers)

    def place(number):
        k = bisect.bisect_right(starts, number) - 1
        if k >= 0 and number < placed[k][1]:
            return placed[k][2] + number - placed[k][0]
        return None

    covered = []
    for messages in connections:
        pieces = _segments(messages)
        at = [place(p[1]) if p[0] == "run" else None for p in pieces]

        def neighbour(i, step):
            """Where the silence next to piece i on that side ends (step -1)
            or begins (step 1), as the nearest run places it; none when that
            run is unplaced or there is none."""
            k, between = i + step, 0
            while 0 <= k < len(pieces) and pieces[k][0] == "silence":
                between += pieces[k][1]
                k += step
            if not 0 <= k < len(pieces) or at[k] is None:
                return None
            return at[k] + pieces[k][2] - pieces[k][1] + between if step < 0 else at[k] - between

        for i, piece in enumerate(pieces):
            if piece[0] == "run":
                if at[i] is not None:
                    covered.append((at[i], at[i] + piece[2] - piece[1]))
                continue
            length = piece[1]
            before, after = neighbour(i, -1), neighbour(i, 1)
            for a in (before, None if after is None else after - length):
                if a is not None and 0 <= a and a + length <= total and not any(numbers[a:a + length]):
                    covered.append((a, a + length))
                    break
    reached, end = 0, 0
    for a, b in sorted(covered):
        a, b = max(a, end), min(b, total)
        if b > a:
            reached += b - a
            end = b
    return total - reached
