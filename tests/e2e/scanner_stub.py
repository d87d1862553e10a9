#!/usr/bin/env python3
"""A scanner stand-in for the verdict tests: an ICAP server on 127.0.0.1 that
answers an exchange whose body holds PATTERN with 200, an HTTP 403 and
X-Infection-Found, and every other one with 204. No Preview is offered, so
every body arrives whole. Prints "listening on PORT" once ready; appends one
line per exchange to RECORD: "blocked LENGTH" or "clean LENGTH".

Usage: scanner_stub.py PATTERN RECORD
"""
import socket
import sys
import threading

PATTERN = sys.argv[1].encode()
RECORD = sys.argv[2]
LOCK = threading.Lock()


def read_until(conn, buf, marker):
    while marker not in buf:
        data = conn.recv(65536)
        if not data:
            return None, buf
        buf += data
    i = buf.index(marker) + len(marker)
    return buf[:i], buf[i:]


def read_chunked(conn, buf):
    body = b""
    while True:
        line, buf = read_until(conn, buf, b"\r\n")
        if line is None:
            return None, buf
        size = int(line.split(b";")[0].strip(), 16)
        if size == 0:
            _, buf = read_until(conn, buf, b"\r\n")
            return body, buf
        while len(buf) < size + 2:
            data = conn.recv(65536)
            if not data:
                return None, buf
            buf += data
        body += buf[:size]
        buf = buf[size + 2:]


def answer(conn, head, buf):
    first = head.split(b"\r\n", 1)[0]
    if first.startswith(b"OPTIONS"):
        conn.sendall(b"ICAP/1.0 200 OK\r\nMethods: RESPMOD, REQMOD\r\nISTag: \"stub\"\r\n"
                     b"Allow: 204\r\nEncapsulated: null-body=0\r\n\r\n")
        return buf
    enc = [l for l in head.split(b"\r\n") if l.lower().startswith(b"encapsulated:")][0]
    parts = dict(p.strip().split(b"=") for p in enc.split(b":", 1)[1].split(b","))
    body_key = [k for k in parts if k.endswith(b"body")][0]
    need = int(parts[body_key])
    while len(buf) < need:
        buf += conn.recv(65536)
    buf = buf[need:]
    body = b""
    if body_key != b"null-body":
        body, buf = read_chunked(conn, buf)
    blocked = PATTERN in body
    with LOCK, open(RECORD, "a") as f:
        f.write("%s %d\n" % ("blocked" if blocked else "clean", len(body)))
    if blocked:
        page = b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"
        conn.sendall(b"ICAP/1.0 200 OK\r\nISTag: \"stub\"\r\n"
                     b"X-Infection-Found: Type=0; Resolution=2; Threat=EICAR-Test-File;\r\n"
                     b"Encapsulated: res-hdr=0, null-body=%d\r\n\r\n" % len(page) + page)
    else:
        conn.sendall(b"ICAP/1.0 204 No Content\r\nISTag: \"stub\"\r\n"
                     b"Encapsulated: null-body=0\r\n\r\n")
    return buf


def serve(conn):
    buf = b""
    try:
        while True:
            head, buf = read_until(conn, buf, b"\r\n\r\n")
            if head is None:
                return
            buf = answer(conn, head, buf)
    except (OSError, ValueError, IndexError):
        pass
    finally:
        conn.close()


def main():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    print("listening on %d" % s.getsockname()[1], flush=True)
    while True:
        conn, _ = s.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
