#!/usr/bin/env python3
"""A slow chat-completions upstream for bench/chat/run.sh.

    slow_upstream.py PORT DELAY_SECONDS

Answers every POST with a fixed completion after DELAY_SECONDS, over
HTTP/1.1 keep-alive. GET /peak answers the highest number of requests held
at once since the last GET /peak, and starts counting again.
"""
import asyncio
import sys

PORT = int(sys.argv[1])
DELAY = float(sys.argv[2])
BODY = (b'{"id":"x-s","object":"chat.completion","choices":[{"index":0,"message":'
        b'{"role":"assistant","content":"ok"},"finish_reason":"stop"}],'
        b'"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}}')
REPLY = (b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n"
         % len(BODY)) + BODY

held = 0
peak = 0


async def read_chunked(reader):
    while True:
        size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
        await reader.readexactly(size + 2)
        if size == 0:
            return


async def handle(reader, writer):
    global held, peak
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            lines = head.split(b"\r\n")
            method, path = lines[0].split(b" ")[:2]
            length, chunked = 0, False
            for line in lines[1:]:
                name, _, value = line.partition(b":")
                name = name.strip().lower()
                if name == b"content-length":
                    length = int(value)
                elif name == b"transfer-encoding" and b"chunked" in value.lower():
                    chunked = True
                elif name == b"expect" and b"100-continue" in value.lower():
                    writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
            if chunked:
                await read_chunked(reader)
            elif length:
                await reader.readexactly(length)
            if method == b"GET" and path == b"/peak":
                text = b"%d\n" % peak
                peak = held
                writer.write(b"HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: %d\r\n\r\n"
                             % len(text) + text)
                await writer.drain()
                continue
            held += 1
            peak = max(peak, held)
            try:
                await asyncio.sleep(DELAY)
            finally:
                held -= 1
            writer.write(REPLY)
            await writer.drain()
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError, ValueError):
        pass
    finally:
        writer.close()


async def main():
    server = await asyncio.start_server(handle, "127.0.0.1", PORT, backlog=4096, reuse_address=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
