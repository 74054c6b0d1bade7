#!/usr/bin/env python3
"""A TCP relay that puts bytes of its own before what its client sends first,
as a program of the child's own could (the filter's tests run a browser
through it).

    record_relay.py PREFIXHEX [--user UID] LISTEN_ADDRESS:PORT=TARGET_ADDRESS:PORT ...

Each connection to a listening address is relayed to its target, PREFIXHEX
written first, in the same write as the client's first bytes. Writes
"relaying" to standard error once every address is bound, and "relayed
TARGET" for each connection it relays.
"""

import os
import socket
import sys
import threading


def pipe(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
        sink.shutdown(socket.SHUT_WR)
    except OSError:
        # A reset on one side ends the other at once, as it would end a
        # direct connection.
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def relay(client, target, prefix):
    try:
        upstream = socket.create_connection(target, timeout=10)
        upstream.settimeout(None)
        first = client.recv(65536)
        upstream.sendall(prefix + first)
        sys.stderr.write("relayed %s:%d\n" % target)
        sys.stderr.flush()
    except OSError:
        client.close()
        return
    threading.Thread(target=pipe, args=(upstream, client), daemon=True).start()
    pipe(client, upstream)


def main(args):
    prefix = bytes.fromhex(args[0])
    routes = [a for a in args[1:] if "=" in a]
    listeners = []
    for route in routes:
        listen, target = route.split("=")
        host, port = listen.rsplit(":", 1)
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((host, int(port)))
        s.listen(64)
        to_host, to_port = target.rsplit(":", 1)
        listeners.append((s, (to_host, int(to_port))))
    if "--user" in args:
        uid = int(args[args.index("--user") + 1])
        os.setgid(uid)
        os.setuid(uid)

    def accept_loop(s, target):
        while True:
            client, _ = s.accept()
            threading.Thread(target=relay, args=(client, target, prefix), daemon=True).start()

    for s, target in listeners:
        threading.Thread(target=accept_loop, args=(s, target), daemon=True).start()
    sys.stderr.write("relaying\n")
    sys.stderr.flush()
    threading.Event().wait()


if __name__ == "__main__":
    main(sys.argv[1:])
