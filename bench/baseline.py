"""The Python baseline: the same job as a check for new mail, with the standard
library (poplib, the email parser, sqlite3), in lockstep and pipelined; and
the server's floor, the same TOP commands pipelined with the replies thrown
away. Also a RETR streamed to a file, for the download's throughput.
"""

import email.header
import email.parser
import email.utils
import socket
import ssl
import sqlite3
import time
import poplib

SCHEMA = [
    "create table if not exists EMAILS ("
    " EML_ID integer primary key autoincrement, EML_UIDL varchar(255),"
    " EML_MESSID varchar(100), EML_HEADER blob, EML_ACCOUNTID integer,"
    " EML_DOCINSERTED integer not null default 0, EML_DELETED integer not null default 0,"
    " EML_SUBJECT text, EML_FROMMAIL varchar(255), EML_FROMNAME varchar(255),"
    " EML_TO varchar(100), EML_DATE text, EML_SEEN integer not null default 0)",
    "create index if not exists EMAILS_ACCOUNT_UIDL on EMAILS (EML_ACCOUNTID, EML_UIDL)",
]
INSERT = ("insert into EMAILS (EML_UIDL, EML_MESSID, EML_HEADER, EML_ACCOUNTID, EML_DOCINSERTED,"
          " EML_DELETED, EML_SUBJECT, EML_FROMMAIL, EML_FROMNAME, EML_TO, EML_DATE)"
          " values (?, ?, ?, ?, 0, 0, ?, ?, ?, ?, ?)")
ACCOUNT = 1


def open_db(path):
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("pragma journal_mode=WAL")
    conn.execute("pragma synchronous=NORMAL")
    for statement in SCHEMA:
        conn.execute(statement)
    return conn


def stored_uidls(conn):
    return {row[0].upper() for row in conn.execute(
        "select EML_UIDL from EMAILS where EML_ACCOUNTID = ?", (ACCOUNT,))}


def decoded(value):
    try:
        return str(email.header.make_header(email.header.decode_header(value)))
    except Exception:
        return value


_parser = email.parser.BytesHeaderParser()


def store(conn, uidl, header_lines):
    """Parses one header as TOP n 0 gave it and stores its row in a transaction."""
    raw = b"".join(line + b"\r\n" for line in header_lines if line)
    msg = _parser.parsebytes(raw)
    name, addr = email.utils.parseaddr(decoded(msg.get("From", "")))
    to = ", ".join(email.utils.formataddr(p) for p in
                   email.utils.getaddresses([decoded(msg.get("To", ""))]))[:100]
    try:
        date = email.utils.parsedate_to_datetime(msg.get("Date", "")).astimezone()
        date = date.strftime("%Y-%m-%d %H:%M:%S")
    except Exception:
        date = "1899-12-30 00:00:00"
    conn.execute("begin")
    conn.execute(INSERT, (uidl, (msg.get("Message-ID") or "")[:99], raw, ACCOUNT,
                          decoded(msg.get("Subject", "")), addr, name, to, date))
    conn.execute("commit")


def new_messages(listing, known):
    out = []
    for line in listing:
        number, uidl = line.decode().split(" ", 1)
        if uidl.upper() not in known:
            out.append((int(number), uidl))
    return out


def lockstep(host, port, user, password, db_path):
    """poplib, one command at a time: USER/PASS, NOOP, UIDL, then TOP n 0 per new message."""
    start = time.perf_counter()
    conn = open_db(db_path)
    pop = poplib.POP3(host, port, timeout=30)
    pop.user(user)
    pop.pass_(password)
    pop.noop()
    todo = new_messages(pop.uidl()[1], stored_uidls(conn))
    for number, uidl in todo:
        store(conn, uidl, pop.top(number, 0)[1])
    pop.quit()
    conn.close()
    return time.perf_counter() - start, len(todo)


class RawSession:
    """A plain POP3 session for pipelining: commands written ahead of their replies."""

    def __init__(self, host, port, user, password, ca_file=None):
        self.sock = socket.create_connection((host, port), timeout=30)
        if ca_file:
            context = ssl.create_default_context(cafile=ca_file)
            self.sock = context.wrap_socket(self.sock, server_hostname=host)
        self.file = self.sock.makefile("rb", buffering=256 * 1024)
        self.status()
        self.command(b"USER " + user.encode())
        self.command(b"PASS " + password.encode())
        self.command(b"NOOP")

    def status(self):
        line = self.file.readline()
        if not line.startswith(b"+OK"):
            raise RuntimeError("POP3: %r" % line)
        return line

    def command(self, cmd):
        self.sock.sendall(cmd + b"\r\n")
        return self.status()

    def lines(self):
        out = []
        for line in iter(self.file.readline, b""):
            line = line.rstrip(b"\r\n")
            if line == b".":
                return out
            out.append(line[1:] if line.startswith(b"..") else line)
        raise RuntimeError("POP3: connection closed inside a reply")

    def uidl(self):
        self.command(b"UIDL")
        return self.lines()

    def quit(self):
        try:
            self.command(b"QUIT")
        finally:
            self.sock.close()


def pipelined(host, port, user, password, db_path, window=64):
    """The same job with up to window TOP commands in flight."""
    start = time.perf_counter()
    conn = open_db(db_path)
    pop = RawSession(host, port, user, password)
    todo = new_messages(pop.uidl(), stored_uidls(conn))
    sent = 0
    for done in range(len(todo)):
        while sent < len(todo) and sent - done < window:
            pop.sock.sendall(b"TOP %d 0\r\n" % todo[sent][0])
            sent += 1
        pop.status()
        store(conn, todo[done][1], pop.lines())
    pop.quit()
    conn.close()
    return time.perf_counter() - start, len(todo)


def server_floor(host, port, user, password, window=64):
    """Session, UIDL and every TOP n 0 pipelined, the replies counted and dropped."""
    start = time.perf_counter()
    pop = RawSession(host, port, user, password)
    numbers = [int(line.split(b" ", 1)[0]) for line in pop.uidl()]
    terminator = b"\r\n.\r\n"
    sent = done = 0
    tail = b""
    while done < len(numbers):
        batch = []
        while sent < len(numbers) and sent - done < window:
            batch.append(b"TOP %d 0\r\n" % numbers[sent])
            sent += 1
        if batch:
            pop.sock.sendall(b"".join(batch))
        chunk = pop.file.read1(256 * 1024)
        if not chunk:
            raise RuntimeError("POP3: connection closed")
        data = tail + chunk
        done += data.count(terminator)
        tail = data[-(len(terminator) - 1):]
    pop.quit()
    return time.perf_counter() - start, len(numbers)


def all_at_once_floor(host, port, user, password, count, ca_file=None):
    """Below any client that checks what it is told: once connected, every command (login,
    UIDL, TOP 1..count, QUIT) written at once, the replies read to the server's close."""
    start = time.perf_counter()
    sock = socket.create_connection((host, port), timeout=60)
    if ca_file:
        context = ssl.create_default_context(cafile=ca_file)
        sock = context.wrap_socket(sock, server_hostname=host)
    commands = [b"USER " + user.encode(), b"PASS " + password.encode(), b"UIDL"]
    commands += [b"TOP %d 0" % n for n in range(1, count + 1)] + [b"QUIT"]
    sock.sendall(b"".join(c + b"\r\n" for c in commands))
    received = 0
    while True:
        block = sock.recv(256 * 1024)
        if not block:
            break
        received += len(block)
    sock.close()
    return time.perf_counter() - start, received


def opening_then_all_floor(host, port, user, password, ca_file=None):
    """The far server's floor: login and UIDL in lockstep (the listing names the headers to
    ask for), then every TOP written at once, QUIT sent without waiting."""
    start = time.perf_counter()
    pop = RawSession(host, port, user, password, ca_file)
    numbers = [int(line.split(b" ", 1)[0]) for line in pop.uidl()]
    pop.sock.sendall(b"".join(b"TOP %d 0\r\n" % n for n in numbers) + b"QUIT\r\n")
    terminator = b"\r\n.\r\n"
    done, tail = 0, b""
    while done < len(numbers):
        chunk = pop.file.read1(256 * 1024)
        if not chunk:
            raise RuntimeError("POP3: connection closed")
        data = tail + chunk
        done += data.count(terminator)
        tail = data[-(len(terminator) - 1):]
    pop.sock.close()
    return time.perf_counter() - start


def retr_floor(host, port, user, password, number, ca_file=None):
    """The server's side of a RETR: the reply read in large blocks and dropped (over TLS
    with a CA file); the time from the command to its last byte."""
    pop = RawSession(host, port, user, password, ca_file)
    start = time.perf_counter()
    pop.sock.sendall(b"RETR %d\r\n" % number)
    tail = b""
    while not tail.endswith(b"\r\n.\r\n"):
        block = pop.sock.recv(256 * 1024)
        if not block:
            raise RuntimeError("POP3: connection closed inside RETR")
        tail = (tail + block)[-5:]
    seconds = time.perf_counter() - start
    pop.sock.close()
    return seconds


def retr_to_file(host, port, user, password, number, path):
    """RETR streamed line by line into a file, dot-unstuffed, CR LF kept."""
    start = time.perf_counter()
    pop = RawSession(host, port, user, password)
    pop.command(b"RETR %d" % number)
    size = 0
    with open(path, "wb") as out:
        for line in iter(pop.file.readline, b""):
            if line == b".\r\n":
                break
            if line.startswith(b".."):
                line = line[1:]
            out.write(line)
            size += len(line)
    pop.quit()
    return time.perf_counter() - start, size
