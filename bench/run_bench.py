#!/usr/bin/env python3
"""Runs every benchmark of the mail client against a private Dovecot on
loopback and prints the figures beside their targets.

    python3 bench/run_bench.py --build build-bench [--quick]

kelvor-host is measured as a host runs it (a process, the library through
dlopen); the Python baseline and the floors run in this process; the
figures that need the library in process come from bench_sync and
bench_insert. Ratios are taken between figures of the same run.
"""

import argparse
import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no __pycache__ in the checkout

import baseline  # noqa: E402
import mailgen  # noqa: E402
from dovecot import Dovecot  # noqa: E402

PASSWORD = "bench-secret"
WINDOW = 64
RTT_MS = 20.0


def log(text):
    print(text, file=sys.stderr, flush=True)


class Runner:
    def __init__(self, build, work):
        self.build = build
        self.host_bin = os.path.join(build, "hosts", "cli", "kelvor-host")
        self.sync_bin = os.path.join(build, "bench", "bench_sync")
        self.insert_bin = os.path.join(build, "bench", "bench_insert")
        for path in (self.host_bin, self.sync_bin, self.insert_bin):
            if not os.access(path, os.X_OK):
                sys.exit("missing %s: build with scripts/bench.sh" % path)
        self.work = work
        self.env = dict(os.environ, KELVOR_BENCH_PASSWORD=PASSWORD,
                        QT_QPA_PLATFORM=os.environ.get("QT_QPA_PLATFORM", "offscreen"))
        self.count = 0
        self.last_db = None
        self.last_cpu = None

    def fresh_dir(self, name):
        self.count += 1
        path = os.path.join(self.work, "%s-%d" % (name, self.count))
        os.mkdir(path)
        return path

    def run(self, args, timeout=600):
        """Runs a program to its end; gives (seconds, stdout)."""
        start = time.perf_counter()
        proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=self.env)
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
            raise RuntimeError("%s timed out" % args[:2])
        seconds = time.perf_counter() - start
        if proc.returncode != 0:
            raise RuntimeError("%s exited %d: %s" % (" ".join(args[:3]), proc.returncode,
                                                     err.decode(errors="replace")[-2000:]))
        if err.strip():
            log("  (stderr of %s: %s)" % (os.path.basename(args[0]),
                                          err.decode(errors="replace").strip()[:500]))
        return seconds, out.decode()

    def run_measured(self, args, timeout=600):
        """Runs a program under bench_sync's measure; gives (seconds, its own peak RSS in kB,
        exit code, stderr). The RSS of a child forked from this interpreter would count the
        interpreter's own memory as well."""
        out = os.path.join(self.fresh_dir("measure"), "m.json")
        proc = subprocess.run([self.sync_bin, "measure", out] + args, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, env=self.env, timeout=timeout)
        if proc.returncode != 0:
            raise RuntimeError("bench_sync measure failed: %s" % proc.stderr.decode()[-500:])
        with open(out) as f:
            r = json.load(f)
        self.last_cpu = r.get("cpu_s")
        return r["seconds"], r["maxrss_kb"], r["exit"], proc.stderr.decode(errors="replace")

    def host_db(self, address, login):
        d = self.fresh_dir("host")
        db = os.path.join(d, "kelvor.db")
        self.run([self.host_bin, "--db", db, "init"])
        self.run([self.host_bin, "--db", db, "account", "add", "--user", "1", "--mail",
                  login + "@firma.bg", "--host", address, "--login", login,
                  "--password-env", "KELVOR_BENCH_PASSWORD"])
        return db

    def host_check(self, address, login, expected):
        db = self.host_db(address, login)
        seconds, maxrss, code, err = self.run_measured(
            [self.host_bin, "--db", db, "check", "--user", "1"])
        if code != 0:
            raise RuntimeError("kelvor-host check exited %d: %s" % (code, err[-2000:]))
        rows = count_rows(db)
        if rows != expected:
            raise RuntimeError("kelvor-host stored %d rows, not %d" % (rows, expected))
        self.last_db = db
        if err.strip():
            log("  (kelvor-host said: %s)" % err.strip()[:500])
        return seconds, maxrss

    def host_startup(self, address, login):
        db = self.host_db(address, login)
        seconds, maxrss, code, err = self.run_measured(
            [self.host_bin, "--db", db, "account", "list"])
        return seconds

    def bench_sync(self, *args, timeout=600):
        seconds, out = self.run([self.sync_bin] + [str(a) for a in args], timeout=timeout)
        return json.loads(out.strip().splitlines()[-1])


def count_rows(db):
    import sqlite3
    conn = sqlite3.connect(db)
    try:
        return conn.execute("select count(*) from EMAILS").fetchone()[0]
    finally:
        conn.close()


def median_of(runs, fn):
    values = [fn() for _ in range(runs)]
    return statistics.median(values), values


class DelayProxy:
    def __init__(self, target, rtt_ms):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "delayproxy.py"), "--target", target,
             "--rtt-ms", str(rtt_ms)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.port = int(self.proc.stdout.readline())

    def address(self):
        return "127.0.0.1:%d" % self.port

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Table:
    def __init__(self):
        self.rows = []

    def add(self, what, value, target="", ok=None):
        self.rows.append((what, value, target, "" if ok is None else ("ok" if ok else "MISSED")))

    def section(self, title):
        self.rows.append((title, None, None, None))

    def print(self):
        w0 = max(len(r[0]) for r in self.rows if r[1] is not None)
        w1 = max(len(r[1]) for r in self.rows if r[1] is not None)
        w2 = max(len(r[2]) for r in self.rows if r[1] is not None)
        for what, value, target, verdict in self.rows:
            if value is None:
                print("\n" + what)
                continue
            print("  %-*s  %*s  %-*s  %s" % (w0, what, w1, value, w2, target, verdict))


def ms(seconds):
    return "%.1f ms" % (seconds * 1000)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(os.path.dirname(HERE), "build-bench"))
    parser.add_argument("--quick", action="store_true", help="small mailboxes, one run each")
    parser.add_argument("--only", choices=["far", "loopback"],
                        help="only the far-server figures, or only the loopback check's")
    parser.add_argument("--runs", type=int, help="runs of each figure (default 5, 1 with --quick)")
    parser.add_argument("--compare", metavar="BUILD",
                        help="with --only loopback: the check of another build's kelvor-host"
                             " (an older commit's) interleaved with this one's")
    args = parser.parse_args()

    n_big = 1000 if args.quick else 10000
    n_small = 200 if args.quick else 1000
    n_listed = 5000 if args.quick else 100000
    runs = args.runs or (1 if args.quick else 5)

    work = tempfile.mkdtemp(prefix="kelvor-bench-")
    table = Table()
    started = time.perf_counter()
    try:
        runner = Runner(os.path.abspath(args.build), work)
        with Dovecot() as server:
            address = server.address()
            log("Dovecot on %s; writing the mailboxes" % address)
            t = time.perf_counter()
            for user in ("big", "small", "listed", "huge"):
                server.add_user(user, PASSWORD)
            if args.only == "far":
                mailgen.fill(server, "small", n_small, seed=11)
                baseline.server_floor("127.0.0.1", server.port, "small", PASSWORD, WINDOW)
                for one_way in (20, 80):
                    far_server(runner, table, server, n_small, max(3, runs // 2), one_way)
                return finish(table, started)
            if args.only == "loopback":
                mailgen.fill(server, "big", n_big, seed=10)
                baseline.server_floor("127.0.0.1", server.port, "big", PASSWORD, WINDOW)
                other = None
                if args.compare:
                    os.mkdir(os.path.join(work, "compare"))
                    other = Runner(os.path.abspath(args.compare), os.path.join(work, "compare"))
                    other.sync_bin = runner.sync_bin  # one measuring tool for both
                loopback(runner, table, server, n_big, runs, other)
                return finish(table, started)
            mailgen.fill(server, "big", n_big, seed=10)
            mailgen.fill(server, "small", n_small, seed=11)
            mailgen.fill(server, "listed", n_listed, make=mailgen.small_message)
            large = {size: mailgen.big_message(size * 1024 * 1024, size) for size in (5, 50)}
            huge = {size: server.deliver("huge", raw) for size, raw in sorted(large.items())}
            log("  %d messages in %.1f s" % (n_big + n_small + n_listed + 2,
                                              time.perf_counter() - t))
            # Dovecot indexes a mailbox at its first session; every measured
            # run sees the warm state.
            for user in ("big", "small", "listed", "huge"):
                baseline.server_floor("127.0.0.1", server.port, user, PASSWORD, WINDOW)

            per_header = loopback(runner, table, server, n_big, runs)
            delayed(runner, table, server, n_small, runs, per_header)
            unchanged(runner, table, server, n_listed, runs)
            fetch(runner, table, server, huge)
            over_tls(runner, table, server, n_big, huge[50], runs)
            fast_peer(runner, table, server, large[50], huge[50], runs)
            peaks(runner, table, server, n_big, n_small)
            for one_way in (20, 80):
                far_server(runner, table, server, n_small, max(3, runs // 2), one_way)
        insert(runner, table, args.quick)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    finish(table, started)


def finish(table, started):
    print("\nKelvor mail client benchmarks (%s, %d CPUs)" % (time.strftime("%Y-%m-%d %H:%M"),
                                                          os.cpu_count()))
    table.print()
    print("\ntotal %.0f s" % (time.perf_counter() - started))


def first_header(port, user):
    """What comes before a check has a mail to store: the session's opening (with its NOOP), the
    UIDL listing and the first TOP's reply, the server's part of it alone."""
    start = time.perf_counter()
    pop = baseline.RawSession("127.0.0.1", port, user, PASSWORD)
    number = int(pop.uidl()[0].split(b" ", 1)[0])
    pop.command(b"TOP %d 0" % number)
    pop.lines()
    seconds = time.perf_counter() - start
    pop.quit()
    return seconds


def loopback(runner, table, server, n, runs, other=None):
    log("%d new headers on loopback" % n)

    def py(fn, *extra):
        d = runner.fresh_dir("py")
        seconds, count = fn("127.0.0.1", server.port, "big", PASSWORD,
                            os.path.join(d, "py.db"), *extra)
        assert count == n, count
        return seconds

    def commit_floor(*rows):
        return runner.bench_sync("commit-floor", n, os.path.join(runner.fresh_dir("commit"),
                                                                 "c.db"), *rows)

    if other:
        other.host_check(server.address(), "big", n)  # warm-up, not counted
    runner.host_check(server.address(), "big", n)  # warm-up, not counted
    # The commit floor writes the very rows the check stores: real headers
    # are longer than the synthetic ones and take more pages.
    rows_db = runner.last_db
    # Interleaved, so that a change in the machine's load meets every figure.
    host, lock, pipe, floor, commit, synthetic, opening, close = [], [], [], [], [], [], [], []
    compared, host_cpu, compared_cpu = [], [], []

    def settled(fn, *a):
        # What the figure before left for the kernel to write back would
        # otherwise be written during this one.
        os.sync()
        return fn(*a)

    for r in range(runs):
        # The two checks take turns going first.
        for which in ((other, runner) if r % 2 == 0 else (runner, other)):
            if which is other and other:
                compared.append(settled(other.host_check, server.address(), "big", n)[0])
                compared_cpu.append(other.last_cpu)
            elif which is runner:
                host.append(settled(runner.host_check, server.address(), "big", n))
                host_cpu.append(runner.last_cpu)
        own_rows = settled(commit_floor, rows_db)
        commit.append(own_rows["seconds"])
        close.append(own_rows["close_s"])
        synthetic.append(settled(commit_floor)["seconds"])
        floor.append(settled(baseline.server_floor, "127.0.0.1", server.port, "big", PASSWORD,
                             WINDOW)[0])
        opening.append(settled(first_header, server.port, "big"))
        pipe.append(settled(py, baseline.pipelined, WINDOW))
        if r < max(1, runs - 2):
            lock.append(settled(py, baseline.lockstep))
    host_s = statistics.median(r[0] for r in host)
    host_rss = max(r[1] for r in host)
    lock_s, pipe_s = statistics.median(lock), statistics.median(pipe)
    floor_s, commit_s = statistics.median(floor), statistics.median(commit)
    opening_s, close_s = statistics.median(opening), statistics.median(close)
    startup = statistics.median(runner.host_startup(server.address(), "big")
                                for _ in range(runs))
    bound = max(floor_s, commit_s)

    table.section("%d new headers on loopback (medians of %d, lockstep of %d; kelvor-host ="
                  " whole process)" % (n, runs, len(lock)))
    table.add("kelvor-host check", ms(host_s), "%.1f us/header" % (host_s / n * 1e6))
    table.add("  of which process start, dlopen, Qt", ms(startup))
    table.add("  of which the server's opening (login, UIDL, first TOP)", ms(opening_s))
    table.add("  of which closing the database (its last checkpoint)", ms(close_s))
    table.add("  kelvor-host CPU time (user + system, both threads)",
              ms(statistics.median(host_cpu)))
    table.add("  kelvor-host peak RSS", "%.1f MB" % (host_rss / 1024))
    table.add("Python lockstep (poplib, email, sqlite3)", ms(lock_s))
    table.add("Python pipelined (window %d)" % WINDOW, ms(pipe_s))
    table.add("server floor (TOPs pipelined, replies dropped)", ms(floor_s))
    table.add("commit floor (%d one-row transactions, the check's rows)" % n, ms(commit_s))
    table.add("  the same with synthetic 1.5 KB rows", ms(statistics.median(synthetic)),
              "(for reference)")
    table.add("speed-up over Python lockstep", "%.1fx" % (lock_s / host_s), ">= 5x",
              lock_s / host_s >= 5)
    table.add("speed-up over Python pipelined", "%.1fx" % (pipe_s / host_s), ">= 2.5x",
              pipe_s / host_s >= 2.5)
    table.add("kelvor-host / max(floors)", "%.2fx" % (host_s / bound), "<= 1.1x",
              host_s / bound <= 1.1)
    net = host_s - startup
    table.add("  the same without process start", "%.2fx" % (net / bound), "(for reference)")
    table.add("  without start, opening and close, / commit floor",
              "%.2fx" % ((net - opening_s - close_s) / commit_s),
              "(no commit overlaps them; for reference)")
    if other:
        other_s = statistics.median(compared)
        table.add("kelvor-host check of %s" % other.build, ms(other_s),
                  "%.2fx max(floors); %.2fx without start, opening and close"
                  % (other_s / bound, (other_s - startup - opening_s - close_s) / commit_s))
        table.add("  its CPU time (user + system, both threads)",
                  ms(statistics.median(compared_cpu)))
    table.add("  Python lockstep / commit floor", "%.1fx" % (lock_s / commit_s),
              "(the most a client storing row by row can gain)")
    return {"host": net / n, "server": floor_s / n}


def round_trips(port, user, count=5):
    """Session opening and NOOP round trips, as seen from a client on that port."""
    start = time.perf_counter()
    pop = baseline.RawSession("127.0.0.1", port, user, PASSWORD)
    opening = time.perf_counter() - start
    noops = []
    for _ in range(count):
        start = time.perf_counter()
        pop.command(b"NOOP")
        noops.append(time.perf_counter() - start)
    pop.quit()
    return opening, statistics.median(noops)


def delayed(runner, table, server, n, runs, per_header):
    log("%d new headers at %.0f ms RTT" % (n, RTT_MS))
    direct_opening, _ = round_trips(server.port, "small")
    proxy = DelayProxy(server.address(), RTT_MS)
    try:
        _, proxy_rtt = round_trips(proxy.port, "small")
        host_s, values = median_of(runs, lambda: runner.host_check(proxy.address(), "small",
                                                                   n)[0])
        d = runner.fresh_dir("py")
        pipe_s, _ = baseline.pipelined("127.0.0.1", proxy.port, "small", PASSWORD,
                                       os.path.join(d, "py.db"), WINDOW)
    finally:
        proxy.close()
    startup = statistics.median(runner.host_startup(server.address(), "small")
                                for _ in range(runs))
    rtt = RTT_MS / 1000
    trips = 7.5 + math.ceil(n / WINDOW)
    model = trips * rtt
    table.section("%d new headers through a delay proxy, RTT %.0f ms" % (n, RTT_MS))
    table.add("model 7.5 RTT + ceil(N/%d) RTT" % WINDOW, ms(model))
    table.add("kelvor-host check", ms(host_s), "runs " + ", ".join(ms(v) for v in values))
    table.add("  of which process start (no network)", ms(startup))
    table.add("Python pipelined (window %d), one run" % WINDOW, ms(pipe_s))
    table.add("kelvor-host / model", "%.2fx" % (host_s / model), "<= 1.15x",
              host_s / model <= 1.15)
    table.add("  the same without process start", "%.2fx" % ((host_s - startup) / model),
              "(for reference)")
    # What the model leaves out, measured: the proxy's real round trip, and
    # Dovecot's own time (its login, and serving the TOPs).
    table.add("  NOOP round trip through the proxy", ms(proxy_rtt))
    table.add("  Dovecot login on loopback (connect to NOOP)", ms(direct_opening))
    floor = trips * proxy_rtt + direct_opening + per_header["server"] * n
    table.add("  model with those", ms(floor), "%.2fx" % (host_s / floor))
    table.add("  the same + N x loopback cost per header", ms(floor + per_header["host"] * n),
              "(no overlap of network and storing)")


def far_server(runner, table, server, n, runs, one_way_ms):
    """A mail server far away: the check of n new headers through the delay proxy, plain and
    pop3s://, against the all-at-once floor of the same path, interleaved."""
    log("%d new headers, mail server %d ms away" % (n, one_way_ms))
    runner.env["KELVOR_CA_FILE"] = server.ca_file
    rows = []
    for kind, target in (("plain", server.address()),
                         ("pop3s://", "127.0.0.1:%d" % server.tls_port)):
        ca = server.ca_file if kind != "plain" else None
        proxy = DelayProxy(target, 2 * one_way_ms)
        try:
            address = proxy.address() if ca is None else "pop3s://" + proxy.address()
            host, floor, opening = [], [], []
            for _ in range(runs):
                host.append(runner.host_check(address, "small", n)[0])
                floor.append(baseline.all_at_once_floor("127.0.0.1", proxy.port, "small",
                                                        PASSWORD, n, ca)[0])
                opening.append(baseline.opening_then_all_floor("127.0.0.1", proxy.port,
                                                               "small", PASSWORD, ca))
            _, noop = round_trips(proxy.port, "small") if ca is None else (0, 0)
        finally:
            proxy.close()
        rows.append((kind, statistics.median(host), statistics.median(floor),
                     statistics.median(opening), noop, host))
    startup = statistics.median(runner.host_startup(server.address(), "small")
                                for _ in range(runs))
    table.section("%d new headers, mail server %d ms away (one way; medians of %d, interleaved)"
                  % (n, one_way_ms, runs))
    table.add("  process start, dlopen, Qt (no network)", ms(startup))
    for kind, host_s, floor_s, opening_s, noop, values in rows:
        table.add("kelvor-host check, %s" % kind, ms(host_s),
                  "runs " + ", ".join(ms(v) for v in values))
        table.add("  all-at-once floor: login, UIDL, then every TOP at once", ms(opening_s))
        table.add("  every command at once, login included (reference)", ms(floor_s))
        table.add("  kelvor-host / all-at-once floor", "%.2fx" % (host_s / opening_s), "<= 1.3x",
                  host_s / opening_s <= 1.3)
        table.add("  the same without process start", "%.2fx" % ((host_s - startup) / opening_s),
                  "(for reference)")
        if noop:
            table.add("  NOOP round trip through the proxy", ms(noop))


def unchanged(runner, table, server, n, runs):
    log("check with nothing new on %d listed and stored mails" % n)
    r = runner.bench_sync("unchanged", server.address(), "listed",
                          os.path.join(runner.fresh_dir("unchanged"), "u.db"), max(runs, 5),
                          timeout=900)
    ratio = r["check_s"] / r["floor_s"]
    table.section("check with nothing new, %d listed and stored (bench_sync, median of %d)" %
                  (r["listed"], max(runs, 5)))
    table.add("CheckNewMails", ms(r["check_s"]))
    table.add("floor: login, UIDL listing, stored-UIDL query", ms(r["floor_s"]))
    table.add("CheckNewMails / floor", "%.2fx" % ratio, "<= 1.5x", ratio <= 1.5)
    table.add("  (filling the store: %d InsertMail)" % r["listed"], "%.1f s" % r["fill_s"])


def fetch(runner, table, server, huge):
    log("RETR of the large messages")
    table.section("RETR of one large message into its file (bench_sync, fresh process each)")
    for size, uidl in sorted(huge.items()):
        results = [runner.bench_sync("fetch", server.address(), "huge", uidl,
                                     runner.fresh_dir("fetch")) for _ in range(2)]
        best = min(results, key=lambda r: r["seconds"])
        growth = max(r["growth_kb"] for r in results)
        py_s = min(baseline.retr_to_file("127.0.0.1", server.port, "huge", PASSWORD,
                                         number_of(server, "huge", uidl),
                                         os.path.join(runner.fresh_dir("pyretr"), "m.eml"))[0]
                   for _ in range(2))
        mb = best["bytes"] / 1e6
        table.add("%d MB: FetchMessageFile" % size, "%.0f MB/s" % (mb / best["seconds"]),
                  ms(best["seconds"]))
        table.add("%d MB: Python RETR loop to a file" % size, "%.0f MB/s" % (mb / py_s),
                  ms(py_s))
        table.add("%d MB: peak memory growth (VmHWM)" % size, "%.2f MB" % (growth / 1024),
                  "< 4 MB", growth < 4 * 1024)


def over_tls(runner, table, server, n, uidl, runs):
    """The same check and the same download over pop3s:// and over plain POP3, interleaved."""
    log("%d new headers and a 50 MB RETR over TLS" % n)
    runner.env["KELVOR_CA_FILE"] = server.ca_file
    runner.host_check(server.tls_address(), "big", n)  # warm-up, not counted
    plain, tls = [], []
    for _ in range(runs):
        plain.append(runner.host_check(server.address(), "big", n)[0])
        tls.append(runner.host_check(server.tls_address(), "big", n)[0])
    plain_s, tls_s = statistics.median(plain), statistics.median(tls)
    fetches = {"plain": [], "tls": [], "plain warm": [], "tls warm": []}
    for _ in range(max(2, runs // 2)):
        for kind, address in (("plain", server.address()), ("tls", server.tls_address())):
            fetches[kind].append(runner.bench_sync("fetch", address, "huge", uidl,
                                                   runner.fresh_dir("fetch")))
            fetches[kind + " warm"].append(runner.bench_sync(
                "fetch", address, "huge", uidl, runner.fresh_dir("fetch"), "warm"))
    number = number_of(server, "huge", uidl)
    floors = {"plain": [], "tls": []}
    for _ in range(max(2, runs // 2)):
        floors["plain"].append(baseline.retr_floor("127.0.0.1", server.port, "huge", PASSWORD,
                                                   number))
        floors["tls"].append(baseline.retr_floor("127.0.0.1", server.tls_port, "huge", PASSWORD,
                                                 number, server.ca_file))
    floor = {k: min(v) for k, v in floors.items()}
    best = {k: min(v, key=lambda r: r["seconds"]) for k, v in fetches.items()}
    growth = max(r["growth_kb"] for r in fetches["tls"])
    warm_growth = max(r["growth_kb"] for r in fetches["tls warm"])
    plain_warm_growth = max(r["growth_kb"] for r in fetches["plain warm"])

    table.section("over TLS (pop3s://, TLS 1.3) against plain POP3, same server, interleaved")
    table.add("kelvor-host check, %d new headers, plain" % n, ms(plain_s))
    table.add("kelvor-host check, %d new headers, pop3s://" % n, ms(tls_s))
    table.add("check pop3s:// / plain", "%.2fx" % (tls_s / plain_s), "<= 1.15x",
              tls_s / plain_s <= 1.15)
    ratio = best["tls"]["seconds"] / best["plain"]["seconds"]
    table.add("50 MB FetchMessageFile, plain", ms(best["plain"]["seconds"]))
    table.add("50 MB FetchMessageFile, pop3s://", ms(best["tls"]["seconds"]))
    table.add("50 MB RETR pop3s:// / plain", "%.2fx" % ratio, "<= 1.3x", ratio <= 1.3)
    table.add("  server floor (Python reads the RETR and drops it), plain", ms(floor["plain"]))
    table.add("  server floor, pop3s://", ms(floor["tls"]),
              "%.2fx of plain" % (floor["tls"] / floor["plain"]))
    table.add("  FetchMessageFile pop3s:// / its server floor",
              "%.2fx" % (best["tls"]["seconds"] / floor["tls"]), "(for reference)")
    table.add("50 MB pop3s:// peak memory growth (VmHWM), after a first session",
              "%.2f MB" % (warm_growth / 1024), "< 4 MB", warm_growth < 4 * 1024)
    table.add("  the same, plain", "%.2f MB" % (plain_warm_growth / 1024))
    table.add("  pop3s:// in a process that never had a TLS session", "%.2f MB" % (growth / 1024),
              "(libssl's pages and configuration, loaded once)")


class FastPop3:
    """bench/fastpop3.py serving one message, plain and TLS, under the Dovecot's certificate."""

    def __init__(self, work, server, raw, uidl):
        message = os.path.join(work, "fastpop3.eml")
        with open(message, "wb") as f:
            f.write(raw)
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "fastpop3.py"), "--message", message, "--uidl",
             uidl, "--password", PASSWORD, "--cert", server.cert_file, "--key",
             server.key_file], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline()
        if not line:
            self.close()
            raise RuntimeError("fastpop3.py did not start")
        self.port, self.tls_port = map(int, line.split())

    def address(self):
        return "127.0.0.1:%d" % self.port

    def tls_address(self):
        return "pop3s://127.0.0.1:%d" % self.tls_port

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def fast_peer(runner, table, server, raw, uidl, runs):
    """The 50 MB download against a peer whose TLS is not the bottleneck (Dovecot's login
    process, which proxies the POP3 process's output, is), so that the TLS/plain ratio is the
    client's; both kinds, their floors and the memory runs interleaved."""
    log("a 50 MB RETR from fastpop3.py, plain and over TLS")
    runner.env["KELVOR_CA_FILE"] = server.ca_file
    reps = max(3, 2 * runs)
    fetches = {"plain": [], "tls": [], "plain warm": [], "tls warm": []}
    floors = {"plain": [], "tls": []}
    with FastPop3(runner.work, server, raw, uidl) as peer:
        ports = {"plain": (peer.port, None), "tls": (peer.tls_port, server.ca_file)}
        for _ in range(reps):
            for kind, address in (("plain", peer.address()), ("tls", peer.tls_address())):
                fetches[kind].append(runner.bench_sync("fetch", address, "huge", uidl,
                                                       runner.fresh_dir("fetch")))
                fetches[kind + " warm"].append(runner.bench_sync(
                    "fetch", address, "huge", uidl, runner.fresh_dir("fetch"), "warm"))
                port, ca_file = ports[kind]
                floors[kind].append(baseline.retr_floor("127.0.0.1", port, "huge", PASSWORD, 1,
                                                        ca_file))
    for r in fetches["plain"] + fetches["tls"]:
        if r["bytes"] != fetches["plain"][0]["bytes"]:
            raise RuntimeError("the downloads differ in size: %s" % fetches)
    seconds = {k: [r["seconds"] for r in v] for k, v in fetches.items()}
    best = {k: min(v) for k, v in seconds.items()}
    floor = {k: min(v) for k, v in floors.items()}
    growth = {k: max(r["growth_kb"] for r in v) for k, v in fetches.items()}

    def median(values):
        return "(median %s)" % ms(statistics.median(values))

    table.section("50 MB RETR from bench/fastpop3.py (the message in memory, one sendall), "
                  "plain and pop3s://, interleaved, best of %d" % reps)
    table.add("50 MB FetchMessageFile, plain", ms(best["plain"]), median(seconds["plain"]))
    table.add("50 MB FetchMessageFile, pop3s://", ms(best["tls"]), median(seconds["tls"]))
    ratio = best["tls"] / best["plain"]
    table.add("50 MB RETR pop3s:// / plain", "%.2fx" % ratio, "<= 1.3x", ratio <= 1.3)
    table.add("  server floor (Python reads the RETR and drops it), plain", ms(floor["plain"]),
              median(floors["plain"]))
    table.add("  server floor, pop3s://", ms(floor["tls"]),
              "%.2fx of plain %s" % (floor["tls"] / floor["plain"], median(floors["tls"])))
    table.add("  FetchMessageFile plain / its server floor",
              "%.2fx" % (best["plain"] / floor["plain"]), "(for reference)")
    table.add("  FetchMessageFile pop3s:// / its server floor",
              "%.2fx" % (best["tls"] / floor["tls"]), "(for reference)")
    table.add("  pop3s:// minus plain: client / floor",
              "%s / %s" % (ms(best["tls"] - best["plain"]), ms(floor["tls"] - floor["plain"])),
              "(for reference)")
    table.add("50 MB pop3s:// peak memory growth (VmHWM), after a first session",
              "%.2f MB" % (growth["tls warm"] / 1024), "< 4 MB", growth["tls warm"] < 4 * 1024)
    table.add("  the same, plain", "%.2f MB" % (growth["plain warm"] / 1024))
    table.add("  pop3s:// in a process that never had a TLS session",
              "%.2f MB" % (growth["tls"] / 1024), "(libssl's pages and configuration, loaded once)")


def number_of(server, user, uidl):
    pop = baseline.RawSession("127.0.0.1", server.port, user, PASSWORD)
    try:
        for line in pop.uidl():
            number, u = line.decode().split(" ", 1)
            if u == uidl:
                return int(number)
    finally:
        pop.quit()
    raise RuntimeError("%s is not listed" % uidl)


def peaks(runner, table, server, n_big, n_small):
    log("peak memory of a sync")
    big = runner.bench_sync("sync-peak", server.address(), "big", runner.fresh_dir("peak"))
    small = runner.bench_sync("sync-peak", server.address(), "small", runner.fresh_dir("peak"))
    assert big["rows"] == n_big and small["rows"] == n_small, (big, small)
    ratio = big["hwm_kb"] / small["hwm_kb"]
    table.section("peak memory of a sync into a fresh database (bench_sync, library alone)")
    table.add("%d messages: VmHWM" % n_small, "%.1f MB" % (small["hwm_kb"] / 1024),
              "growth %.2f MB, %s" % (small["growth_kb"] / 1024, ms(small["seconds"])))
    table.add("%d messages: VmHWM" % n_big, "%.1f MB" % (big["hwm_kb"] / 1024),
              "growth %.2f MB, %s" % (big["growth_kb"] / 1024, ms(big["seconds"])))
    table.add("%d / %d peak" % (n_big, n_small), "%.2fx" % ratio, "<= 1.5x", ratio <= 1.5)


def insert(runner, table, quick):
    log("parse, decode and insert of one header (Google Benchmark)")
    reps = 1 if quick else 5
    seconds, out = runner.run([runner.insert_bin, "--benchmark_format=json",
                               "--benchmark_min_time=%s" % ("0.1" if quick else "0.5"),
                               "--benchmark_repetitions=%d" % reps])
    table.section("one header: parse, decode, insert without fsync (bench_insert, median of %d)"
                  % reps)
    results = {}
    for b in json.loads(out)["benchmarks"]:
        name = b.get("run_name", b["name"])
        if reps > 1 and b.get("aggregate_name") != "median":
            continue
        us = b["real_time"] / 1000 if b["time_unit"] == "ns" else b["real_time"]
        results[name] = us
    for name, us in results.items():
        is_target = name == "BM_ParseDecodeInsert_Memory"
        table.add(name, "%.1f us" % us, "< 30 us" if is_target else "",
                  (us < 30) if is_target else None)


if __name__ == "__main__":
    main()
