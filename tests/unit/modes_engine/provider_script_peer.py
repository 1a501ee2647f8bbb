#!/usr/bin/python3
"""A provider stand-in for the receive-loop tests, on 127.0.0.1 only.

Prints "PORT <n>" once listening. Each connection first receives one text
message (the start request), then plays the steps of --script, a JSON list:
  {"send": <text>}            send a text message as given
  {"close": [code, reason]}   close with that code and reason
  {"sleep": seconds}
then waits for the client to close.
"""
import argparse
import asyncio
import json
import sys

import websockets


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    args = parser.parse_args()
    with open(args.script, encoding="utf-8") as fh:
        steps = json.load(fh)

    async def handler(ws, path=None):
        await ws.recv()
        for step in steps:
            if "send" in step:
                await ws.send(step["send"])
            elif "close" in step:
                await ws.close(step["close"][0], step["close"][1])
                return
            elif "sleep" in step:
                await asyncio.sleep(step["sleep"])
        try:
            async for _ in ws:
                pass
        except websockets.ConnectionClosed:
            pass

    async with websockets.serve(handler, "127.0.0.1", 0) as server:
        port = server.sockets[0].getsockname()[1]
        print("PORT %d" % port, flush=True)
        await asyncio.Future()


asyncio.run(main())
