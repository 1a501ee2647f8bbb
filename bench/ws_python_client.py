#!/usr/bin/python3
"""The reference a plain Python client sets for the file-streaming job: read a
WAV file with `wave`, send a start request, then each 20 ms frame as one
binary message (python3-websockets with its defaults) on an absolute schedule,
while reading and parsing the provider's answers; close at the end.

Usage: ws_python_client.py ws://127.0.0.1:PORT/path file.wav"""
import asyncio
import json
import sys
import time
import wave

import websockets


async def answers(ws):
    try:
        async for message in ws:
            json.loads(message)
    except websockets.ConnectionClosed:
        pass


async def main(url, path):
    with wave.open(path, "rb") as wav:
        rate, channels = wav.getframerate(), wav.getnchannels()
        frames = rate // 50
        async with websockets.connect(url, max_size=2 ** 20) as ws:
            await ws.send(json.dumps({"audio_format": "pcm_s16le", "sample_rate": rate,
                                      "num_channels": channels}))
            reader = asyncio.ensure_future(answers(ws))
            start = time.monotonic()
            n = 0
            while True:
                chunk = wav.readframes(frames)
                if not chunk:
                    break
                await ws.send(chunk)
                n += 1
                await asyncio.sleep(max(0.0, start + n * 0.02 - time.monotonic()))
            await ws.close()
            await reader


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2]))
