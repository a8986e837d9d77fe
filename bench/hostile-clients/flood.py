#!/usr/bin/env python3
"""A paired tablet against strangers that flood the host's connection cap.

The tablet holds its event stream and asks /api/status with its token every
0.2 s, each time on a new connection; a request counts as answered when its
200 comes within 2 s. Its stream is reopened whenever the host closes it, and
each close is counted. The strangers, without a token:
  reconnect  connect, send nothing, and connect again at once when closed
             (the idle pattern too, with hundreds of them);
  trickle    send a request head one byte per 900 ms, again when closed;
  health     ask /api/health on a keep-alive connection every 0.9 s, and
             connect again at once when closed;
  backlog    the reconnect pattern from sources spread over 127.0.0.2 to
             127.0.0.250, hundreds of them, so more wait than the listener
             holds back;
  reset      connect, then reset the connection (SO_LINGER 0) at once, again
             and again, from the same spread of sources;
  proxied    ask /api/health back to back on a keep-alive connection to the
             pooling proxy at VIA (environment), while the tablet, through
             the same proxy, holds its stream and PUTs a page backup on its
             own keep-alive connection every 0.1 s; each PUT counts as
             answered when its 200 comes within 2 s.

Usage: flood.py PORT TOKEN PATTERN STRANGERS [SECONDS]
Environment: VIA (the proxy's port, proxied), HOST_PID (the host's process:
its most descriptors are reported), TABLET (loop: the tablet's asks share the
strangers' event loop, which under a flood lags, so their heads may come
tens of milliseconds after their connections; by default they come from a
process of their own, at once, as a device sends them).
Prints one line: answered share, latencies, stream closes, strangers' counts.
"""
import asyncio
import os
import socket
import struct
import sys
import time

HOST = "127.0.0.1"


class Counts:
    def __init__(self):
        self.connects = 0
        self.refused = 0  # 503 replies seen by strangers
        self.failed = 0   # connects that failed or were reset


async def read_reply(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip() or 0)
    body = await reader.readexactly(length) if length else b""
    return int(head.split(b" ", 2)[1]), body


async def close(writer):
    try:
        writer.close()
        await writer.wait_closed()
    except (ConnectionError, OSError):
        pass


async def connect(port, counts, source=None):
    """A stranger's connection, or None after a short pause when refused."""
    try:
        connection = await asyncio.open_connection(HOST, port, local_addr=(source, 0) if source else None)
    except OSError:
        counts.failed += 1
        await asyncio.sleep(0.01)
        return None
    counts.connects += 1
    return connection


async def read_until_closed(reader, counts):
    data = await reader.read(4096)
    if data.startswith(b"HTTP/1.1 503"):
        counts.refused += 1
    while data:
        data = await reader.read(4096)


def spread_source(index):
    return f"127.0.0.{2 + index % 249}"


async def stranger_reconnect(port, counts, stop, source=None):
    while not stop.is_set():
        connection = await connect(port, counts, source)
        if connection is None:
            continue
        reader, writer = connection
        try:
            await read_until_closed(reader, counts)
        except (ConnectionError, OSError):
            counts.failed += 1
        await close(writer)


async def stranger_reset(port, counts, stop, source=None):
    while not stop.is_set():
        connection = await connect(port, counts, source)
        if connection is None:
            continue
        _, writer = connection
        sock = writer.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        writer.transport.abort()
        await asyncio.sleep(0)


async def stranger_trickle(port, counts, stop):
    head = b"GET /api/health HTTP/1.1\r\nx-padding: " + b"x" * 400 + b"\r\n\r\n"
    while not stop.is_set():
        connection = await connect(port, counts)
        if connection is None:
            continue
        reader, writer = connection
        watcher = asyncio.ensure_future(read_until_closed(reader, counts))
        try:
            for byte in head:
                if watcher.done() or stop.is_set():
                    break
                writer.write(bytes([byte]))
                await writer.drain()
                await asyncio.wait([watcher], timeout=0.9)
            await watcher
        except (ConnectionError, OSError, asyncio.IncompleteReadError):
            counts.failed += 1
        watcher.cancel()
        await close(writer)


async def stranger_health(port, counts, stop, interval=0.9):
    request = b"GET /api/health HTTP/1.1\r\nhost: host\r\n\r\n"
    while not stop.is_set():
        connection = await connect(port, counts)
        if connection is None:
            continue
        reader, writer = connection
        try:
            while not stop.is_set():
                writer.write(request)
                await writer.drain()
                status, _ = await read_reply(reader)
                if status == 503:
                    counts.refused += 1
                    break
                if status != 200:
                    counts.failed += 1
                if interval:
                    await asyncio.sleep(interval)
        except (ConnectionError, OSError, asyncio.IncompleteReadError):
            counts.failed += 1
        await close(writer)


async def tablet_stream(port, token, stop, state):
    request = f"GET /api/events HTTP/1.1\r\nhost: host\r\nauthorization: Bearer {token}\r\n\r\n".encode()
    while not stop.is_set():
        try:
            reader, writer = await asyncio.open_connection(HOST, port)
            writer.write(request)
            await writer.drain()
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 5)
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError):
            state["stream_failed"] += 1
            await asyncio.sleep(0.05)
            continue
        if not head.startswith(b"HTTP/1.1 200"):
            state["stream_failed"] += 1
            await close(writer)
            await asyncio.sleep(0.05)
            continue
        state["stream_open"] = True
        try:
            while await reader.read(65536):
                pass
        except (ConnectionError, OSError):
            pass
        state["stream_open"] = False
        if not stop.is_set():
            state["stream_closed"] += 1
        await close(writer)


async def tablet_status(port, token, results):
    request = f"GET /api/status HTTP/1.1\r\nhost: host\r\nauthorization: Bearer {token}\r\n\r\n".encode()
    start = time.monotonic()
    writer = None
    try:
        async def ask():
            nonlocal writer
            reader, writer = await asyncio.open_connection(HOST, port)
            writer.write(request)
            await writer.drain()
            return (await read_reply(reader))[0]
        status = await asyncio.wait_for(ask(), 2.0)
        results.append((status, time.monotonic() - start))
    except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError):
        results.append((0, time.monotonic() - start))
    if writer is not None:
        await close(writer)


def blocking_status(port, token, results, lock):
    """One ask as the tablet makes it: the request goes out as soon as the connection is up."""
    request = f"GET /api/status HTTP/1.1\r\nhost: host\r\nauthorization: Bearer {token}\r\n\r\n".encode()
    start = time.monotonic()
    status = 0
    try:
        with socket.create_connection((HOST, port), timeout=2.0) as sock:
            sock.sendall(request)
            data = b""
            while b"\r\n\r\n" not in data:
                left = 2.0 - (time.monotonic() - start)
                if left <= 0:
                    raise TimeoutError()
                sock.settimeout(left)
                chunk = sock.recv(4096)
                if not chunk:
                    break
                data += chunk
            if data.startswith(b"HTTP/1.1 "):
                status = int(data.split(b" ", 2)[1])
    except OSError:
        status = 0
    with lock:
        results.append((status, time.monotonic() - start))


def tablet_process(port, token, seconds, pipe):
    """The tablet's asks every 0.2 s, from a process of its own, as a device apart from the strangers."""
    import threading
    results, lock, threads = [], threading.Lock(), []
    began = time.monotonic()
    while time.monotonic() - began < seconds:
        thread = threading.Thread(target=blocking_status, args=(port, token, results, lock))
        thread.start()
        threads.append(thread)
        time.sleep(0.2)
    for thread in threads:
        thread.join()
    pipe.send(results)


async def tablet_asks(port, token, seconds, results):
    import multiprocessing
    receiver, sender = multiprocessing.Pipe(duplex=False)
    process = multiprocessing.get_context("fork").Process(target=tablet_process, args=(port, token, seconds, sender))
    process.start()
    loop = asyncio.get_running_loop()
    results.extend(await loop.run_in_executor(None, receiver.recv))
    process.join()


def page_backup(token, page):
    boundary = "scrivletbench"
    png = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 64
    parts = [("ink", b"\x00\x01ink" * 512), ("image", png), ("transcript", f"page {page}".encode())]
    body = b""
    for name, data in parts:
        body += (f"--{boundary}\r\ncontent-disposition: form-data; name=\"{name}\"; filename=\"{name}\"\r\n"
                 f"content-type: application/octet-stream\r\n\r\n").encode() + data + b"\r\n"
    body += f"--{boundary}--\r\n".encode()
    head = (f"PUT /api/sync/notebooks/bench/pages/{page % 100} HTTP/1.1\r\nhost: host\r\n"
            f"authorization: Bearer {token}\r\ncontent-type: multipart/form-data; boundary={boundary}\r\n"
            f"content-length: {len(body)}\r\n\r\n").encode()
    return head + body


async def tablet_backups(port, token, seconds, results):
    """PUTs page backups every 0.1 s on one kept-alive connection, a new one after a failure."""
    began = time.monotonic()
    connection = None
    page = 0
    while time.monotonic() - began < seconds:
        start = time.monotonic()
        try:
            async def put():
                nonlocal connection
                if connection is None:
                    connection = await asyncio.open_connection(HOST, port)
                reader, writer = connection
                writer.write(page_backup(token, page))
                await writer.drain()
                return (await read_reply(reader))[0]
            status = await asyncio.wait_for(put(), 2.0)
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError):
            status = 0
        results.append((status, time.monotonic() - start))
        if status != 200 and connection is not None:
            await close(connection[1])
            connection = None
        page += 1
        await asyncio.sleep(max(0.0, 0.1 - (time.monotonic() - start)))
    if connection is not None:
        await close(connection[1])


def descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


async def watch_descriptors(pid, stop, state):
    while not stop.is_set():
        state["most_fds"] = max(state["most_fds"], descriptors(pid))
        await asyncio.sleep(0.02)


async def main():
    port, token, pattern, strangers = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
    seconds = float(sys.argv[5]) if len(sys.argv) > 5 else 12.0
    stop = asyncio.Event()
    counts = Counts()
    state = {"stream_open": False, "stream_closed": 0, "stream_failed": 0, "most_fds": 0}
    host_pid = os.environ.get("HOST_PID")
    idle_fds = descriptors(host_pid) if host_pid else 0
    # Through the proxy, the strangers and the tablet alike.
    via = int(os.environ["VIA"]) if pattern == "proxied" else port
    stream = asyncio.ensure_future(tablet_stream(via, token, stop, state))
    for _ in range(100):
        if state["stream_open"]:
            break
        await asyncio.sleep(0.05)
    body = {"reconnect": stranger_reconnect, "trickle": stranger_trickle, "health": stranger_health,
            "backlog": stranger_reconnect, "reset": stranger_reset, "proxied": lambda *a: stranger_health(*a, interval=0)}[pattern]
    watcher = asyncio.ensure_future(watch_descriptors(host_pid, stop, state)) if host_pid else None
    tasks = []
    for i in range(strangers):
        if pattern in ("backlog", "reset"):
            tasks.append(asyncio.ensure_future(body(port, counts, stop, spread_source(i))))
        else:
            tasks.append(asyncio.ensure_future(body(via, counts, stop)))
        if pattern == "health":
            await asyncio.sleep(0.9 / strangers)  # spread over the interval, as steady clients are
    await asyncio.sleep(1.5)  # the flood settles
    results = []
    asks = []
    began = time.monotonic()
    if pattern == "proxied":
        await tablet_backups(via, token, seconds, results)
    elif os.environ.get("TABLET") == "loop":
        while time.monotonic() - began < seconds:
            asks.append(asyncio.ensure_future(tablet_status(port, token, results)))
            await asyncio.sleep(0.2)
        await asyncio.gather(*asks)
    else:
        await tablet_asks(port, token, seconds, results)
    stop.set()
    for task in tasks + [stream]:
        task.cancel()
    await asyncio.gather(*tasks, stream, return_exceptions=True)
    if watcher:
        await watcher
    answered = [t for s, t in results if s == 200]
    statuses = {}
    for s, _ in results:
        statuses[s] = statuses.get(s, 0) + 1
    latencies = sorted(answered)
    p50 = latencies[len(latencies) // 2] if latencies else float("nan")
    worst = latencies[-1] if latencies else float("nan")
    asked = "page backups" if pattern == "proxied" else "status asks"
    fds = f"; host descriptors at most {state['most_fds']} ({idle_fds} idle)" if host_pid else ""
    print(f"{pattern} x{strangers}: {asked} answered {len(answered)} of {len(results)} "
          f"({100.0 * len(answered) / max(1, len(results)):.0f} %), p50 {p50 * 1000:.0f} ms, max {worst * 1000:.0f} ms, "
          f"outcomes {dict(sorted(statuses.items()))}; stream closed {state['stream_closed']} times "
          f"(reopen failures {state['stream_failed']}); strangers: {counts.connects} connects, "
          f"{counts.refused} saw 503, {counts.failed} failed{fds}")


if __name__ == "__main__":
    asyncio.run(main())
