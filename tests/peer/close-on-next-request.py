#!/usr/bin/python3
# A host stand-in that keeps its first connection open after answering its
# first request, then ends that connection (FIN, no GOAWAY, no TLS close
# alert) the moment the second request's head arrives on it, as a proxy that
# drops idle connections on its own clock does. Every later connection is
# answered normally. Over HTTP/2 on TLS (--cert, --key) or HTTP/1.1 on a plain
# socket. --cut-at 1 drops the first request of the first connection instead;
# --reset ends the connection with a reset instead of a FIN.
#
# Prints "listening <port>", then one line per request head:
#   "cut <connection> <method> <path>" for the one dropped,
#   "answered <connection> <method> <path> <body bytes>" for the others.

import argparse
import json
import socket
import ssl
import struct
import sys
import threading

REQUEST = {"request_id": "req_1", "notebook_id": "nb_1", "revision": 4, "state": "queued",
           "created_at": 1, "updated_at": 2}


def answer_for(path):
    if path == "/api/status":
        return {"engines": {"headless": True, "channel": False}, "open": []}
    if path == "/api/pair":
        return {"token": "tok"}
    if path == "/api/submissions" or path.endswith("/retry"):
        return {"request": REQUEST, "replies": [], "status": "accepted"}
    if path.endswith("/cancel"):
        return {"request": dict(REQUEST, state="cancelled")}
    return {}


lock = threading.Lock()
cut_at = 2
reset = False


def log(*words):
    with lock:
        print(" ".join(str(w) for w in words), flush=True)


def cut(sock):
    if reset:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()
        return
    # FIN first, then read whatever is still coming so that the close sends
    # no reset; the peer's own close ends the wait.
    try:
        sock.shutdown(socket.SHUT_WR)
        sock.settimeout(10)
        while sock.recv(65536):
            pass
    except OSError:
        pass
    sock.close()


def serve_h2(sock, number):
    import h2.config
    import h2.connection
    import h2.events

    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    streams = {}
    heads = 0
    while True:
        data = sock.recv(65536)
        if not data:
            break
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.RequestReceived):
                head = dict(event.headers)
                heads += 1
                if number == 1 and heads == cut_at:
                    log("cut", number, head[":method"], head[":path"])
                    cut(sock)
                    return
                streams[event.stream_id] = [head[":method"], head[":path"], 0]
            elif isinstance(event, h2.events.DataReceived):
                streams[event.stream_id][2] += len(event.data)
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                method, path, size = streams.pop(event.stream_id)
                body = json.dumps(answer_for(path)).encode()
                conn.send_headers(event.stream_id, [(":status", "200"), ("content-type", "application/json"),
                                                    ("content-length", str(len(body)))])
                conn.send_data(event.stream_id, body, end_stream=True)
                log("answered", number, method, path, size)
        sock.sendall(conn.data_to_send())
    sock.close()


def serve_h1(sock, number):
    buffer = b""
    heads = 0
    while True:
        while b"\r\n\r\n" not in buffer:
            data = sock.recv(65536)
            if not data:
                sock.close()
                return
            buffer += data
        head, buffer = buffer.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, path, _ = lines[0].split(" ", 2)
        heads += 1
        if number == 1 and heads == cut_at:
            log("cut", number, method, path)
            cut(sock)
            return
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip())
        while len(buffer) < length:
            data = sock.recv(65536)
            if not data:
                sock.close()
                return
            buffer += data
        buffer = buffer[length:]
        body = json.dumps(answer_for(path)).encode()
        sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                     % len(body) + body)
        log("answered", number, method, path, length)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--protocol", choices=["h1", "h2"], required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--cut-at", type=int, default=2)
    parser.add_argument("--reset", action="store_true")
    args = parser.parse_args()
    global cut_at, reset
    cut_at, reset = args.cut_at, args.reset

    context = None
    if args.protocol == "h2":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        context.set_alpn_protocols(["h2"])

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    log("listening", listener.getsockname()[1])

    number = 0
    while True:
        client, _ = listener.accept()
        number += 1

        def serve(client=client, number=number):
            try:
                if context is None:
                    serve_h1(client, number)
                    return
                tls = context.wrap_socket(client, server_side=True)
                if tls.selected_alpn_protocol() != "h2":
                    log("refused", number, "without h2")
                    tls.close()
                    return
                serve_h2(tls, number)
            except Exception as error:  # a test's client going away mid-answer
                log("error", number, repr(error))
                client.close()

        threading.Thread(target=serve, daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
