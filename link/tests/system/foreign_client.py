#!/usr/bin/python3
# A client that is not ours, with Debian's python3-websockets, against the signalling service
# (one instance, or several behind a balancer): bad paths, bad authorizations, requests that
# are not HTTP, garbage frames inside a room and a burst of joins. Prints one line per case,
# "name: outcome", for the caller to set one service's answers beside another's. Cases whose
# name begins with "http/" are requests a balancer may refuse itself before any instance sees
# them; their outcome is the answer's status and, when it is the service's JSON, its code.
#
#   foreign_client.py --url wss://localhost:PORT --ca CA.pem --source 127.0.0.20 --room ROOM
#
# --room names a room whose host is in: joins of it open. --fresh-source is another address
# for the join that follows the burst.
import argparse
import asyncio
import json
import os
import ssl
import struct
import sys

import websockets


def options():
    p = argparse.ArgumentParser()
    p.add_argument("--url", required=True)
    p.add_argument("--ca")
    p.add_argument("--source", default="127.0.0.1")
    p.add_argument("--fresh-source", default="127.0.0.1")
    p.add_argument("--room", required=True)
    p.add_argument("--burst", type=int, default=150)
    return p.parse_args()


ARGS = options()
SECURE = ARGS.url.startswith("wss://")
HOST_PORT = ARGS.url.split("://", 1)[1].rstrip("/")
SERVER_NAME, PORT = HOST_PORT.rsplit(":", 1)
PORT = int(PORT)


def tls():
    if not SECURE:
        return None
    c = ssl.create_default_context(cafile=ARGS.ca)
    c.set_alpn_protocols(["http/1.1"])
    return c


def random_id():
    return os.urandom(16).hex()


UPGRADE = (
    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
)


def request(path, headers="", method="GET", upgrade=True):
    return (f"{method} {path} HTTP/1.1\r\nHost: {HOST_PORT}\r\n" + (UPGRADE if upgrade else "") + headers + "\r\n").encode()


async def answer(raw, source=None):
    """Sends raw bytes and reads the answer's head and body: "refused STATUS CODE", "opened",
    or "closed" when the connection ends with no answer."""
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection(
                "127.0.0.1", PORT, ssl=tls(), server_hostname=SERVER_NAME if SECURE else None,
                local_addr=(source or ARGS.source, 0)),
            10)
    except (ConnectionRefusedError, asyncio.TimeoutError) as e:
        return f"no connection ({type(e).__name__})"
    except OSError:
        return "closed"  # taken and dropped at once, before TLS, by a service over a limit
    try:
        writer.write(raw)
        await writer.drain()
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
    except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, asyncio.TimeoutError):
        writer.close()
        return "closed"
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    if status == 101:
        writer.close()
        return "opened"
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    try:
        body = await asyncio.wait_for(reader.readexactly(length), 10) if length else b""
    except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError):
        body = b""
    writer.close()
    try:
        code = json.loads(body).get("error", "-")
    except ValueError:
        code = "-"
    return f"refused {status} {code}"


def connect(path, source=None, headers=None):
    return websockets.connect(
        ARGS.url + path, ssl=tls(), server_hostname=SERVER_NAME if SECURE else None, compression=None,
        extra_headers=headers, local_addr=(source or ARGS.source, 0), open_timeout=10, ping_interval=None,
        close_timeout=2, max_size=None)


def frame(opcode, payload, fin=True, masked=True, length=None):
    """One WebSocket frame from a client, written by hand so that it can break the rules; its
    head may announce another length than the payload's."""
    first = (0x80 if fin else 0) | opcode
    n = len(payload) if length is None else length
    if n < 126:
        head = struct.pack("!BB", first, (0x80 if masked else 0) | n)
    elif n < 65536:
        head = struct.pack("!BBH", first, (0x80 if masked else 0) | 126, n)
    else:
        head = struct.pack("!BBQ", first, (0x80 if masked else 0) | 127, n)
    if not masked:
        return head + payload
    mask = os.urandom(4)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


async def in_room(send):
    """Joins the room, writes what `send` gives, and says how the service took it: the
    connection closed with its code, or still open (a "ping" text answered "pong")."""
    try:
        async with connect(f"/v1/rooms/{ARGS.room}/join") as ws:
            first = json.loads(await asyncio.wait_for(ws.recv(), 10))
            if first.get("t") != "joined":
                return f"unexpected first frame {first}"
            await send(ws)
            await ws.send("ping")
            while True:
                got = await asyncio.wait_for(ws.recv(), 10)
                if got == "pong":
                    return "open"
    except websockets.exceptions.ConnectionClosed as e:
        return f"closed {e.rcvd.code if e.rcvd else 'without a close frame'}"
    except websockets.exceptions.InvalidStatusCode as e:
        return f"refused {e.status_code}"
    except asyncio.TimeoutError:
        return "no answer"


def raw_send(data):
    async def send(ws):
        ws.transport.write(data)
    return send


def text_send(text):
    async def send(ws):
        await ws.send(text)
    return send


async def burst():
    """Many joins at once from one address: each is answered (a 404 for a room without its
    host, or a 429 once the address is over its limit), or, over the limit, closed at once;
    none fails otherwise, and some are refused."""
    async def one():
        return await answer(request(f"/v1/rooms/{random_id()}/join"))
    outcomes = await asyncio.gather(*(one() for _ in range(ARGS.burst)))
    limited = sum(o.startswith("refused 429") or o == "closed" for o in outcomes)
    other = sorted({o for o in outcomes if not (o.startswith("refused 429") or o == "closed" or
                                                 o == "refused 404 host_offline")})
    if other:
        return "unexpected " + ", ".join(other)
    return "limited" if limited else "nothing limited"


async def main():
    room, other = ARGS.room, random_id()
    cases = [
        ("join of a room without its host", answer(request(f"/v1/rooms/{other}/join"))),
        ("join of the room", answer(request(f"/v1/rooms/{room}/join"))),
        ("join without an upgrade", answer(request(f"/v1/rooms/{room}/join", upgrade=False))),
        ("host with a bad authorization",
         answer(request(f"/v1/rooms/{room}/host", "Authorization: VaroPane " + "ab" * 100 + "\r\n"))),
        ("host without an authorization", answer(request(f"/v1/rooms/{room}/host"))),
        ("wake listener without a key", answer(request(f"/v1/wake/{other}/listen"))),
        ("wake request with a wrong token",
         answer(request(f"/v1/wake/{other}/ask", "Authorization: VaroWake " + "cd" * 32 + "\r\n"))),
        ("an id that is not one", answer(request("/v1/rooms/ABCDEF/join"))),
        ("a role that is not one", answer(request(f"/v1/rooms/{room}/owner"))),
        ("a kind that is not one", answer(request(f"/v1/doors/{room}/join"))),
        ("a path beyond the room", answer(request(f"/v1/rooms/{room}/join/more"))),
        ("http/bytes that are not HTTP", answer(b"\x00\x01\x02garbage\r\n\r\n")),
        ("http/a path that climbs out of the root", answer(request("/../../etc/passwd"))),
        ("http/a head larger than the service reads",
         answer(request(f"/v1/rooms/{room}/join", "".join(f"X-Filler-{i}: {'f' * 900}\r\n" for i in range(12))))),
        ("http/a request with a body",
         answer(request(f"/v1/rooms/{room}/join", "Content-Length: 16\r\n", method="POST") + b"x" * 16)),
        ("a text frame that is not JSON", in_room(text_send("not json {"))),
        ("a frame of an unknown kind", in_room(text_send('{"t":"owner","peer":"00000001"}'))),
        ("a text frame that is not UTF-8", in_room(raw_send(frame(0x1, b"\xff\xfe\xfd")))),
        ("a frame with a reserved opcode", in_room(raw_send(frame(0x3, b"abc")))),
        ("a frame without its mask", in_room(raw_send(frame(0x2, b"abc", masked=False)))),
        ("a control frame in pieces", in_room(raw_send(frame(0x9, b"abc", fin=False)))),
        # Announced only: the service refuses it on its head, and nothing it leaves unread
        # could reset the connection before its close arrives.
        ("a message over the size limit", in_room(raw_send(frame(0x2, b"z" * 16, length=70000)))),
        ("a burst of joins", burst()),
        ("after the burst, a join from another address",
         answer(request(f"/v1/rooms/{room}/join"), source=ARGS.fresh_source)),
    ]
    # One after another, as each may change what the next finds (the burst above all).
    for name, case in cases:
        print(f"{name}: {await case}", flush=True)


if __name__ == "__main__":
    asyncio.run(main())
    sys.exit(0)
