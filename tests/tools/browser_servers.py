#!/usr/bin/env python3
"""The loopback sites a real browser loads in the Siftwall tests.

    browser_servers.py --cert CERT --key KEY --addresses A,B,...

On each address: HTTPS on TCP 443 and plain HTTP on TCP 80, each answering
any request with a small page that names the Host it was asked for, and a
UDP listener on 443 that only records what arrives (it speaks no QUIC).
One line on standard error for everything seen, flushed at once (after
"serving"):

    clienthello ADDRESS RECORD_BYTES HANDSHAKE_BYTES   (its first bytes came)
    handshake ADDRESS                                 (the TLS handshake ended)
    request https|http ADDRESS HOST
    datagram ADDRESS BYTES VERSION   (a long header's version in hex, or "short")
"""

import socket
import ssl
import struct
import sys
import threading
import time

lock = threading.Lock()


def say(*words):
    with lock:
        sys.stderr.write(" ".join(str(w) for w in words) + "\n")
        sys.stderr.flush()


def page_for(head):
    host = "-"
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"host":
            host = value.strip().decode("ascii", "replace").split(":")[0].lower()
    body = ("<html><head><title>%s</title></head><body>served %s</body></html>" % (host, host)).encode()
    reply = b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
    return host, reply + body


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
    return data


def peek_hello(conn):
    """The ClientHello's record and handshake lengths, read without taking it."""
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        head = conn.recv(9, socket.MSG_PEEK)
        if len(head) < 9:
            if not head:
                return None
            time.sleep(0.01)
            continue
        if head[0] != 0x16:
            return None
        record = struct.unpack("!H", head[3:5])[0]
        handshake = int.from_bytes(head[6:9], "big")
        return record, handshake
    return None


def serve(args):
    cert = args[args.index("--cert") + 1]
    key = args[args.index("--key") + 1]
    addresses = args[args.index("--addresses") + 1].split(",")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(["http/1.1"])

    def https(conn, address):
        try:
            sizes = peek_hello(conn)
            if sizes:
                say("clienthello", address, sizes[0], sizes[1])
            with context.wrap_socket(conn, server_side=True) as tls:
                say("handshake", address)
                head = read_head(tls)
                if head is None:
                    return
                host, reply = page_for(head)
                say("request", "https", address, host)
                tls.sendall(reply)
        except (OSError, ssl.SSLError):
            pass
        finally:
            conn.close()

    def http(conn, address):
        try:
            head = read_head(conn)
            if head is None:
                return
            host, reply = page_for(head)
            say("request", "http", address, host)
            conn.sendall(reply)
        except OSError:
            pass
        finally:
            conn.close()

    def accept_loop(s, handle, address):
        while True:
            conn, _ = s.accept()
            threading.Thread(target=handle, args=(conn, address), daemon=True).start()

    def datagrams(u, address):
        while True:
            data, _ = u.recvfrom(65536)
            say("datagram", address, len(data), data[1:5].hex() if len(data) >= 5 and data[0] & 0x80 else "short")

    for address in addresses:
        for port, handle in ((443, https), (80, http)):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((address, port))
            s.listen(64)
            threading.Thread(target=accept_loop, args=(s, handle, address), daemon=True).start()
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind((address, 443))
        threading.Thread(target=datagrams, args=(u, address), daemon=True).start()
    sys.stderr.write("serving\n")
    sys.stderr.flush()
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    serve(sys.argv[1:])
