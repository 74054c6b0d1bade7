#!/usr/bin/python3
"""Loopback servers and clients for the content filter's NFQUEUE tests.

  serve --cert C --key K --addresses A,B,...
      TLS on A:443 and B:443 (each connection served on its own thread),
      HTTP on the first address's port 80, a UDP echo on every address's
      port 443 (IPv6 ones too) and on the first address's port 53, and a TCP listener on the
      first address's port 9000 that holds what it accepts. An IPv6 address
      among them serves TLS and HTTP too. Writes "serving" to standard error
      once everything is bound.
  Every TCP client takes [--source-port P] (bound there, closed with a
  reset so that the port is free again at once) and [--urgent] (one urgent
  byte, MSG_OOB, before what it sends).
  tls ADDRESS SERVERNAME [--alpn-bytes N] [--split N] [--pause S] [--pieces N]
                         [--extra-segments N] [--wait S] [--hold S]
                         [--exec PROGRAM] [--prefix HEX] [--from N] [--bytewise]
                         [--user UID]
      Sends a real ClientHello (made by Python's ssl) naming SERVERNAME, its
      size grown to about N bytes by ALPN names; with --split, as two writes
      of N bytes and the rest, S seconds apart (no Nagle); with --pieces, as
      N writes of equal size, 10 ms apart; with --resume-on PATH, writes
      "first piece" to standard error after the first write and sends the
      rest once PATH exists; with --bytewise, both parts of a split one byte
      per segment. --extra-segments
      sends that many small segments after the hello. Prints what the server
      answered: "serverhello", "refused", "reset", "aborted", "closed" or
      "timeout". With --hold, completes the handshake and then keeps the
      connection open up to S seconds, printing "open" or how it ended. With
      --exec, connects, then executes PROGRAM --send-fd FD HEX (the hello)
      on the same socket and prints nothing itself. --prefix sends HEX
      right before the hello, in the same write; --from N sends the hello
      from its byte N on (as a subflow joining a connection mid-hello).
  connect-flood ADDRESS COUNT
      COUNT connects to ADDRESS:443 (a closed port); prints "refused N".
  udp-flood ADDRESS SOCKETS COUNT [--user UID] [--seconds S] [--round-pause P]
      SOCKETS UDP sockets to ADDRESS:443 each send half a QUIC Initial, then
      COUNT one-byte datagrams; writes "flooded" to standard error after each
      round, repeats on new sockets (P seconds apart) for S seconds, and
      keeps the last ones until killed.
  hold-hellos ADDRESS COUNT [--user UID]
      Opens COUNT connections to ADDRESS:443 (as UID), sends the first 10
      bytes of a hello on each, writes "holding N" to standard error and
      keeps them until killed.
  quic ADDRESS SERVERNAME [--alpn-bytes N] [--datagrams N] [--reorder]
                          [--source-port P] [--dcid HEX] [--keys-of HEX]
                          [--coalesce NAME] [--overlap NAME] [--then NAME]
                          [--version 1|2] [--then-version 1|2]
                          [--then-same-id] [--then-hex HEX]
      Sends a QUIC client Initial of version 1 or 2 (RFC 9001 or RFC 9369
      keys from a random destination connection ID, or HEX; --keys-of seals
      it with another ID's keys; python3-cryptography) carrying a ClientHello naming
      SERVERNAME, its CRYPTO data spread over N datagrams (--reorder: the
      frames and datagrams last part first). --coalesce adds to the first
      datagram an Initial under another ID with a larger hello naming NAME;
      --overlap sends the hello at CRYPTO offsets 0 and 100, then one naming
      NAME at offset 0. --then: once answered, a new connection's Initial
      (new ID, unless --then-same-id; version --then-version) naming NAME
      on the same socket; --then-hex: that datagram instead. ADDRESS may be
      IPv6. Prints "echoed", "refused" or "timeout" for each.
  quic-datagrams SERVERNAME [options of quic]
      Prints those datagrams, one hex line each, and sends nothing.
  udp ADDRESS PORT HEX [--user UID]
                            one datagram; prints "echoed", "refused" or "timeout".
  http-server ADDRESS       Python's http.server on ADDRESS:80, answering each
                            GET with "host=HOSTS target=TARGET" as it read them.
  http-raw ADDRESS TEXT     sends TEXT (backslash escapes) to ADDRESS:80; prints
                            "ok BODY", or "refused", "reset", "closed", "timeout".
  http ADDRESS HOSTHEADER [--method M] [--prefix TEXT] [--line-end TEXT]
                          [--connect TARGET] [--then HOST] [--no-blank-line]
                          [--h2c]
                            GET / (or method M, after TEXT, lines ended by
                            TEXT; backslash escapes) with that Host; prints
                            "ok", "refused", "reset", "closed" or "timeout".
                            --connect: CONNECT TARGET in its place; --then:
                            a second request for HOST right behind it;
                            --no-blank-line: the head without its end, then
                            the write side shut; --h2c: HTTP/2 with prior
                            knowledge, :authority HOSTHEADER, instead.

Exit status 77 when python3-cryptography is missing.
"""
import errno
import os
import socket
import ssl
import sys
import threading
import time

try:
    from cryptography.hazmat.primitives import hashes, hmac
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives.kdf.hkdf import HKDFExpand
except ImportError as e:
    print("SKIP: python3-cryptography is needed (%s)" % e)
    sys.exit(77)


def outcome_of(error):
    if isinstance(error, ConnectionRefusedError):
        return "refused"
    if isinstance(error, ConnectionResetError):
        return "reset"
    if isinstance(error, ConnectionAbortedError):
        return "aborted"
    if isinstance(error, socket.timeout):
        return "timeout"
    if isinstance(error, OSError) and error.errno == errno.EPIPE:
        return "reset"
    return "error:%s" % error


# --- servers -------------------------------------------------------------------

def serve(args):
    cert = args[args.index("--cert") + 1]
    key = args[args.index("--key") + 1]
    addresses = args[args.index("--addresses") + 1].split(",")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)

    def listener(address, port):
        s = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((address, port))
        s.listen(256)
        return s

    def tls_connection(conn):
        try:
            with context.wrap_socket(conn, server_side=True) as tls:
                while tls.recv(4096):
                    pass
        except (OSError, ssl.SSLError):
            pass

    def http_connection(conn):
        try:
            data = b""
            while b"\r\n\r\n" not in data and b"\n\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    # As Python's http.server does, a head the client's
                    # end cut short is answered all the same.
                    if not data:
                        return
                    break
                data += chunk
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
        except OSError:
            pass
        finally:
            conn.close()

    held = []

    def accept_loop(s, handle):
        while True:
            conn, _ = s.accept()
            if handle is None:
                held.append(conn)
            else:
                threading.Thread(target=handle, args=(conn,), daemon=True).start()

    def echo_loop(u):
        while True:
            data, peer = u.recvfrom(65536)
            try:
                u.sendto(data, peer)
            except OSError:
                pass

    threads = []
    for address in addresses:
        threads.append((listener(address, 443), tls_connection))
    threads.append((listener(addresses[0], 80), http_connection))
    for address in [a for a in addresses if ":" in a]:
        threads.append((listener(address, 80), http_connection))
    threads.append((listener(addresses[0], 9000), None))
    for s, handle in threads:
        threading.Thread(target=accept_loop, args=(s, handle), daemon=True).start()
    for address, port in [(a, 443) for a in addresses] + [(addresses[0], 53)]:
        u = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET, socket.SOCK_DGRAM)
        u.bind((address, port))
        threading.Thread(target=echo_loop, args=(u,), daemon=True).start()
    sys.stderr.write("serving\n")
    sys.stderr.flush()
    while True:
        time.sleep(3600)


# --- TLS -------------------------------------------------------------------------

def option(args, name, default, kind=int):
    return kind(args[args.index(name) + 1]) if name in args else default


def client_hello(server_name, alpn_bytes):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    if alpn_bytes:
        context.set_alpn_protocols(["p%03d" % i + "x" * 196 for i in range(max(1, alpn_bytes // 201))])
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    # "-" names no server: the hello then carries no server_name extension.
    tls = context.wrap_bio(incoming, outgoing, server_hostname=None if server_name == "-" else server_name)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return tls, incoming, outgoing, outgoing.read()


def become_user(args):
    """Runs on as --user UID (its group the same number), when given."""
    if "--user" in args:
        os.setgid(option(args, "--user", 0))
        os.setuid(option(args, "--user", 0))


def tcp_socket(address, args):
    """A TCP socket for ADDRESS, bound to --source-port when given."""
    s = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET)
    if "--source-port" in args:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # Closed with a reset: the port can be bound again at once.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.bind((address.split("%")[0] if ":" in address else "0.0.0.0", option(args, "--source-port", 0)))
    return s


def send_urgent(s, args):
    if "--urgent" in args:
        s.send(b"\x00", socket.MSG_OOB)
        time.sleep(0.05)


def tls_client(args):
    address, server_name = args[0], args[1]
    split = option(args, "--split", 0)
    pieces = option(args, "--pieces", 0)
    pause = option(args, "--pause", 0.1, float)
    extra = option(args, "--extra-segments", 0)
    wait = option(args, "--wait", 3.0, float)
    hold = option(args, "--hold", 0.0, float)
    become_user(args)
    tls, incoming, outgoing, hello = client_hello(server_name, option(args, "--alpn-bytes", 0))

    def print(word):
        # Held connections run in the background: their progress goes to
        # standard error as well.
        sys.stdout.write(word + "\n")
        sys.stdout.flush()
        if hold or "--resume-on" in args:
            sys.stderr.write(word + "\n")
            sys.stderr.flush()

    s = tcp_socket(address, args)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.settimeout(wait)
    try:
        s.connect((address, 443))
        if "--exec" in args:
            s.set_inheritable(True)
            program = args[args.index("--exec") + 1]
            os.execv(program, [program, "--send-fd", str(s.fileno()), hello.hex()])
        send_urgent(s, args)
        if "--prefix" in args:
            hello = bytes.fromhex(option(args, "--prefix", "", str)) + hello
        hello = hello[option(args, "--from", 0):]
        if pieces:
            size = -(-len(hello) // pieces)
            for at in range(0, len(hello), size):
                s.sendall(hello[at:at + size])
                time.sleep(0.01)
        elif split:
            def send(data):
                if "--bytewise" not in args:
                    s.sendall(data)
                    return
                for at in range(len(data)):
                    s.sendall(data[at:at + 1])
                    time.sleep(0.002)
            send(hello[:split])
            if "--resume-on" in args:
                sys.stderr.write("first piece\n")
                sys.stderr.flush()
                resume = args[args.index("--resume-on") + 1]
                deadline = time.monotonic() + 60
                while not os.path.exists(resume) and time.monotonic() < deadline:
                    time.sleep(0.05)
            else:
                time.sleep(pause)
            send(hello[split:])
        else:
            s.sendall(hello)
        for _ in range(extra):
            time.sleep(0.005)
            s.sendall(b"\x17\x03\x03\x00\x01x")
        answer = s.recv(65536)
    except OSError as e:
        print(outcome_of(e))
        return
    if not answer:
        print("closed")
        return
    if answer[0] != 0x16:
        print("other")
        return
    if not hold:
        print("serverhello")
        s.close()
        return
    # Finish the handshake, then wait for the connection's end.
    try:
        while True:
            incoming.write(answer)
            try:
                tls.do_handshake()
                s.sendall(outgoing.read())
                break
            except ssl.SSLWantReadError:
                s.sendall(outgoing.read())
                answer = s.recv(65536)
                if not answer:
                    print("closed")
                    return
        print("handshake")
        # The server's session tickets may follow; only the end counts.
        deadline = time.monotonic() + hold
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise socket.timeout()
            s.settimeout(left)
            if not s.recv(65536):
                print("closed")
                return
    except OSError as e:
        print("open" if isinstance(e, socket.timeout) else outcome_of(e))


# --- QUIC ------------------------------------------------------------------------

# Each version's Initial salt, key label prefix and Initial type bits
# (RFC 9001, section 5.2; RFC 9369, section 3).
VERSIONS = {
    1: (bytes.fromhex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a"), b"quic ", 0b00, 0x00000001),
    2: (bytes.fromhex("0dede3def700a6db819381be6e269dcbf9bd2ed9"), b"quicv2 ", 0b01, 0x6b3343cf),
}


def hkdf_extract(salt, key_material):
    h = hmac.HMAC(salt, hashes.SHA256())
    h.update(key_material)
    return h.finalize()


def expand_label(secret, label, length):
    full = b"tls13 " + label
    info = length.to_bytes(2, "big") + bytes([len(full)]) + full + b"\x00"
    return HKDFExpand(hashes.SHA256(), length, info).derive(secret)


def client_initial_keys(dcid, version=1):
    salt, prefix, _, _ = VERSIONS[version]
    secret = expand_label(hkdf_extract(salt, dcid), b"client in", 32)
    return (expand_label(secret, prefix + b"key", 16), expand_label(secret, prefix + b"iv", 12),
            expand_label(secret, prefix + b"hp", 16))


def varint(n):
    if n < 0x40:
        return bytes([n])
    if n < 0x4000:
        return (0x4000 | n).to_bytes(2, "big")
    return (0x80000000 | n).to_bytes(4, "big")


def initial_packet(dcid, scid, packet_number, frames, keys, version=1):
    key, iv, hp = keys
    _, _, initial_type, wire_version = VERSIONS[version]
    pn_length = 4
    pn = packet_number.to_bytes(pn_length, "big")
    header_start = bytes([0xC0 | (initial_type << 4) | (pn_length - 1)]) + wire_version.to_bytes(4, "big")
    header_start += bytes([len(dcid)]) + dcid + bytes([len(scid)]) + scid + varint(0)
    # A datagram carrying an Initial is at least 1200 bytes: PADDING frames.
    payload_length = max(len(frames), 1200 - len(header_start) - 2 - pn_length - 16)
    payload = frames + b"\x00" * (payload_length - len(frames))
    header = header_start + (0x4000 | (pn_length + len(payload) + 16)).to_bytes(2, "big") + pn
    nonce = bytes(a ^ b for a, b in zip(iv, packet_number.to_bytes(12, "big")))
    sealed = AESGCM(key).encrypt(nonce, payload, header)
    sample = sealed[4 - pn_length:4 - pn_length + 16]
    encryptor = Cipher(algorithms.AES(hp), modes.ECB()).encryptor()
    mask = encryptor.update(sample) + encryptor.finalize()
    protected = bytearray(header)
    protected[0] ^= mask[0] & 0x0F
    for i in range(pn_length):
        protected[len(header) - pn_length + i] ^= mask[1 + i]
    return bytes(protected) + sealed


def quic_datagrams(server_name, args):
    datagrams = option(args, "--datagrams", 1)
    reorder = "--reorder" in args
    alpn_bytes = option(args, "--alpn-bytes", 0)
    _, _, _, hello = client_hello(server_name, alpn_bytes)
    handshake = hello[5:]  # QUIC carries the handshake message without a TLS record
    dcid = bytes.fromhex(option(args, "--dcid", os.urandom(8).hex(), str))
    scid = os.urandom(8)
    version = option(args, "--version", 1)
    # --keys-of: sealed with another ID's keys, as a running connection's
    # later Initials are (under the ID its server chose, the keys of the first).
    keys = client_initial_keys(bytes.fromhex(option(args, "--keys-of", dcid.hex(), str)), version)
    cut = [len(handshake) * i // datagrams for i in range(datagrams + 1)]
    packets = []
    for n in range(datagrams):
        part = handshake[cut[n]:cut[n + 1]]
        half = len(part) // 2
        pieces = [(cut[n], part[:half]), (cut[n] + half, part[half:])]
        if reorder:
            pieces.reverse()
        if "--overlap" in args:
            # The hello at offsets 0 and 100, then another one of the same
            # length (naming the --overlap name) at offset 0.
            _, _, _, other = client_hello(option(args, "--overlap", "", str), alpn_bytes)
            pieces = [(0, handshake[:100]), (100, handshake[100:]), (0, other[5:])]
        frames = b"".join(crypto_frame(offset, data) for offset, data in pieces if data)
        packets.append(initial_packet(dcid, scid, n, b"\x01" + frames, keys, version))
    if "--coalesce" in args:
        # A second Initial in the first datagram, under another ID, carrying
        # a larger hello naming the --coalesce name.
        _, _, _, other = client_hello(option(args, "--coalesce", "", str), alpn_bytes + 600)
        other_dcid = os.urandom(8)
        packets[0] += initial_packet(other_dcid, scid, 0, b"\x01" + crypto_frame(0, other[5:]),
                                     client_initial_keys(other_dcid, version), version)
    if reorder:
        packets.reverse()
    return packets


def crypto_frame(offset, data):
    return b"\x06" + varint(offset) + varint(len(data)) + data


def quic_client(args):
    address, server_name = args[0], args[1]
    packets = quic_datagrams(server_name, args)
    v6 = ":" in address
    u = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_DGRAM)
    u.settimeout(1.5)
    if "--source-port" in args:
        u.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        u.bind(("::" if v6 else "0.0.0.0", option(args, "--source-port", 0)))
    u.connect((address, 443))
    # --then NAME: once answered, a new connection (a new destination ID,
    # unless --then-same-id) on the same socket, naming NAME, of version
    # --then-version; both outcomes are printed. --then-hex: that datagram
    # instead.
    flights = [packets]
    if "--then-hex" in args:
        flights.append([bytes.fromhex(option(args, "--then-hex", "", str))])
    elif "--then" in args:
        then_args = [a for a in args if a != "--dcid"] if "--then-same-id" not in args else list(args)
        if "--then-version" in args:
            if "--version" in then_args:
                del then_args[then_args.index("--version"):then_args.index("--version") + 2]
            then_args += ["--version", option(args, "--then-version", "1", str)]
        flights.append(quic_datagrams(option(args, "--then", "", str), then_args))
    outcomes = []
    for flight in flights:
        # An earlier flight's refusal is not this one's.
        u.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
        try:
            for p in flight:
                u.send(p)
                time.sleep(0.02)
            u.recv(65536)
            outcomes.append("echoed")
        except OSError as e:
            outcomes.append(outcome_of(e))
    print(" ".join(outcomes))


def quic_print(args):
    for p in quic_datagrams(args[0], args):
        print(p.hex())


def udp_client(args):
    become_user(args)
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.settimeout(1.5)
    u.connect((args[0], int(args[1])))
    try:
        u.send(bytes.fromhex(args[2]))
        u.recv(65536)
        print("echoed")
    except OSError as e:
        print(outcome_of(e))


def h2c_opening(authority):
    """HTTP/2 with prior knowledge: the preface, SETTINGS and one request
    whose header block is literal (no table, no Huffman)."""
    def literal(index, value):  # a literal field, its name from the static table, not indexed
        return bytes([index]) + bytes([len(value)]) + value
    block = b"\x82\x86\x84" + literal(1, authority.encode())  # GET, http, /, :authority
    def frame(kind, flags, stream, payload):
        return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload
    return (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, b"") + frame(1, 0x5, 1, block))


def http_client(args):
    def text(name, default):
        return option(args, name, default, str).encode().decode("unicode_escape").encode("latin-1")
    method, prefix, end = text("--method", "GET"), text("--prefix", ""), text("--line-end", "\r\n")
    s = tcp_socket(args[0], args)
    s.settimeout(3)
    try:
        s.connect((args[0], 80))
        send_urgent(s, args)
        target = text("--connect", "/")
        if "--connect" in args:
            method = b"CONNECT"
        lines = [method + b" " + target + b" HTTP/1.1", b"Host: " + args[1].encode(), b"User-Agent: probe"]
        if "--then" not in args:
            lines.append(b"Connection: close")
        request = prefix + b"".join(line + end for line in lines)
        if "--no-blank-line" not in args:
            request += end
        if "--then" in args:
            request += b"GET / HTTP/1.1" + end + b"Host: " + text("--then", "") + end + b"Connection: close" + end + end
        if "--h2c" in args:
            request = h2c_opening(args[1])
        s.sendall(request)
        if "--no-blank-line" in args:
            time.sleep(0.1)
            s.shutdown(socket.SHUT_WR)
        answer = s.recv(65536)
        print("ok" if answer.startswith(b"HTTP/1.") else ("closed" if not answer else "other"))
    except OSError as e:
        print(outcome_of(e))
    s.close()


def http_server(args):
    """Python's own http.server on ADDRESS:80, answering each GET with the
    Host it read and the target, so that a test sees how it read a head."""
    import http.server

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def do_GET(self):
            hosts = [h.strip() for h in (self.headers.get_all("Host") or [])]
            body = ("host=%s target=%s" % (",".join(hosts) or "-", self.path)).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    class Server(http.server.ThreadingHTTPServer):
        address_family = socket.AF_INET6 if ":" in args[0] else socket.AF_INET

    server = Server((args[0], 80), Handler)
    sys.stderr.write("serving\n")
    sys.stderr.flush()
    server.serve_forever()


def http_raw(args):
    """Sends TEXT (backslash escapes) to ADDRESS:80 as it is; prints "ok "
    and the answer's body, or how the connection ended."""
    request = args[1].encode().decode("unicode_escape").encode("latin-1")
    s = socket.socket(socket.AF_INET6 if ":" in args[0] else socket.AF_INET)
    s.settimeout(3)
    try:
        s.connect((args[0], 80))
        s.sendall(request)
        answer = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            answer += chunk
        if answer.startswith(b"HTTP/1."):
            print("ok " + answer.split(b"\r\n\r\n", 1)[-1].decode("latin-1"))
        else:
            print("closed" if not answer else "other")
    except OSError as e:
        print(outcome_of(e))
    s.close()


def connect_flood(args):
    """COUNT connects to ADDRESS:443; prints how many were refused."""
    address, count = args[0], int(args[1])
    refused = 0
    for _ in range(count):
        s = socket.socket()
        s.settimeout(2)
        try:
            s.connect((address, 443))
        except ConnectionRefusedError:
            refused += 1
        except OSError:
            pass
        s.close()
    print("refused %d" % refused)


def udp_flood(args):
    """SOCKETS sockets to ADDRESS:443 each send the first of two datagrams of
    a QUIC Initial, then COUNT one-byte datagrams; "flooded" goes to standard
    error after the first round, and new rounds (on new sockets) follow for
    --seconds S (default 0) before the last sockets are kept until killed;
    --round-pause P waits P seconds between rounds (default 0)."""
    address, sockets, count = args[0], int(args[1]), int(args[2])
    become_user(args)
    half = quic_datagrams("blocked.test", ["--alpn-bytes", "2000", "--datagrams", "2"])[0]
    until = time.monotonic() + option(args, "--seconds", 0.0, float)
    pause = option(args, "--round-pause", 0.0, float)
    held = []
    first = True
    while True:
        if not first:
            time.sleep(pause)
        first = False
        for u in held:
            u.close()
        held = []
        for _ in range(sockets):
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            # What the socket's buffer cannot take (its datagrams wait in the
            # queue) is left out rather than waited for.
            u.setblocking(False)
            u.connect((address, 443))
            held.append(u)
            for datagram in [half] + [b"x"] * count:
                try:
                    u.send(datagram)
                except OSError:
                    pass
        sys.stderr.write("flooded\n")
        sys.stderr.flush()
        if time.monotonic() >= until:
            break
    while True:
        time.sleep(3600)


def hold_hellos(args):
    import resource
    address, count = args[0], int(args[1])
    resource.setrlimit(resource.RLIMIT_NOFILE, (count + 64, count + 64))
    become_user(args)
    _, _, _, hello = client_hello("blocked.test", 0)
    held = []
    for _ in range(count):
        s = socket.socket()
        s.settimeout(2)
        try:
            s.connect((address, 443))
            s.send(hello[:10])
            held.append(s)
        except OSError:
            s.close()
    sys.stderr.write("holding %d\n" % len(held))
    sys.stderr.flush()
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    commands = {"serve": serve, "tls": tls_client, "quic": quic_client, "quic-datagrams": quic_print,
                "udp": udp_client, "http": http_client, "http-server": http_server, "http-raw": http_raw, "hold-hellos": hold_hellos,
                "connect-flood": connect_flood, "udp-flood": udp_flood}
    if len(sys.argv) < 2 or sys.argv[1] not in commands:
        sys.stderr.write(__doc__)
        sys.exit(2)
    commands[sys.argv[1]](sys.argv[2:])
