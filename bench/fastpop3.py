#!/usr/bin/env python3
"""A POP3 server for the download benchmark only: one mailbox of one message,
its RETR reply built once in memory (dot-stuffed, terminator included) and
written with one sendall, so that the server's side of a large RETR costs
little more than the kernel's copy (plain) or OpenSSL's encryption (TLS).
Dovecot's TLS path (its login process proxies the POP3 process's output) is
several times slower than its plain one; a download measured against it
shows the server, not the client.

    fastpop3.py --message FILE --uidl UIDL --password PW --cert PEM --key PEM

Listens on two ephemeral loopback ports, plain and TLS, and prints
"PLAIN TLS" on one line; ends when its standard input closes. Speaks
USER, PASS, NOOP, STAT, LIST, UIDL, RETR and QUIT; anything else gets -ERR.
"""

import argparse
import socket
import ssl
import sys
import threading


def retr_reply(raw):
    if not raw.endswith(b"\r\n"):
        raw += b"\r\n"
    stuffed = (b"." + raw if raw.startswith(b".") else raw).replace(b"\r\n.", b"\r\n..")
    return b"+OK %d octets\r\n" % len(raw) + stuffed + b".\r\n"


class Mailbox:
    def __init__(self, raw, uidl, password):
        self.size = len(raw) if raw.endswith(b"\r\n") else len(raw) + 2
        self.uidl = uidl.encode()
        self.password = password.encode()
        self.retr = retr_reply(raw)


def serve(conn, box, context):
    try:
        if context:
            conn = context.wrap_socket(conn, server_side=True)
        reader = conn.makefile("rb", buffering=64 * 1024)
        conn.sendall(b"+OK fastpop3 ready\r\n")
        user_given = logged_in = False
        for line in iter(reader.readline, b""):
            words = line.rstrip(b"\r\n").split(b" ")
            verb, args = words[0].upper(), words[1:]
            if verb == b"QUIT":
                conn.sendall(b"+OK bye\r\n")
                break
            if verb == b"USER" and not logged_in:
                user_given = True
                reply = b"+OK\r\n"
            elif verb == b"PASS" and user_given and not logged_in:
                logged_in = args == [box.password]
                reply = b"+OK logged in\r\n" if logged_in else b"-ERR [AUTH] failed\r\n"
            elif not logged_in:
                reply = b"-ERR log in first\r\n"
            elif verb == b"NOOP":
                reply = b"+OK\r\n"
            elif verb == b"STAT":
                reply = b"+OK 1 %d\r\n" % box.size
            elif verb in (b"LIST", b"UIDL"):
                value = b"%d" % box.size if verb == b"LIST" else box.uidl
                if args == [b"1"]:
                    reply = b"+OK 1 " + value + b"\r\n"
                elif args:
                    reply = b"-ERR no such message\r\n"
                else:
                    reply = b"+OK\r\n1 " + value + b"\r\n.\r\n"
            elif verb == b"RETR" and args == [b"1"]:
                reply = box.retr
            else:
                reply = b"-ERR not here\r\n"
            conn.sendall(reply)
    except (OSError, ssl.SSLError):
        pass  # a floor reader drops the connection inside the RETR
    finally:
        conn.close()


def accept_loop(listener, box, context):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, box, context), daemon=True).start()


def main():
    parser = argparse.ArgumentParser()
    for name in ("message", "uidl", "password", "cert", "key"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    with open(args.message, "rb") as f:
        box = Mailbox(f.read(), args.uidl, args.password)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(args.cert, args.key)
    ports = []
    for tls in (None, context):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        ports.append(listener.getsockname()[1])
        threading.Thread(target=accept_loop, args=(listener, box, tls), daemon=True).start()
    print("%d %d" % tuple(ports), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
