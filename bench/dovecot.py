"""A private Dovecot POP3 server on an ephemeral loopback port.

The benchmarks' twin of tests/support/DovecotServer: the same configuration
(nothing read from /etc/dovecot, UIDLs are the maildir base names), started
as a child in its own process group and stopped by that group's id. One
difference: the login and POP3 processes are started ahead and login
processes serve many connections (Dovecot's high-performance login mode), so
that a session does not pay for starting two processes (13-20 ms here), a
cost of the server's that the figures compared with a round-trip model would
otherwise charge to the client. Every client of a run meets the same server.

It also speaks TLS ("ssl = yes": plain POP3 stays as it is), with STLS on the
POP3 port and TLS from the first byte on tls_port, under a certificate for
127.0.0.1 from a CA made for the run (ca_file, as KELVOR_CA_FILE names it).
"""

import grp
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

MAIL_UID = 10000
MAIL_GID = 10000


def binary_path():
    found = shutil.which("dovecot")
    if found:
        return found
    if os.access("/usr/sbin/dovecot", os.X_OK):
        return "/usr/sbin/dovecot"
    return ""


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Dovecot:
    def __init__(self):
        if not binary_path():
            raise RuntimeError("dovecot is not installed (Debian package dovecot-pop3d)")
        if os.geteuid() != 0:
            raise RuntimeError("a private Dovecot instance needs root here")
        self.dir = tempfile.mkdtemp(prefix="kelvor-bench-dovecot-")
        self.proc = None
        self.port = 0
        self.tls_port = 0
        self._deliveries = 0
        try:
            # The auth process (user dovecot) must walk in and read the passwd file.
            os.chmod(self.dir, 0o755)
            for sub in ("run", "state", "mail"):
                os.mkdir(os.path.join(self.dir, sub), 0o755)
            users = os.path.join(self.dir, "users")
            os.mkdir(users, 0o750)
            os.chown(users, 0, grp.getgrnam("dovecot").gr_gid)
            self._make_certificates()
            for _ in range(5):
                self.port = free_port()
                self.tls_port = free_port()
                self._write_config()
                if self._start():
                    return
            raise RuntimeError("dovecot exited at start; its log:\n" + self.log_text())
        except BaseException:
            self.close()
            raise

    def address(self):
        return "127.0.0.1:%d" % self.port

    def tls_address(self):
        return "pop3s://127.0.0.1:%d" % self.tls_port

    def _make_certificates(self):
        tls = os.path.join(self.dir, "tls")
        os.mkdir(tls, 0o700)
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        run = lambda *args: subprocess.run(["openssl"] + list(args), cwd=tls, check=True,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        run("req", "-x509", *ec, "-days", "2", "-subj", "/CN=Kelvor bench CA", "-keyout",
            "ca.key", "-out", "ca.pem", "-addext", "basicConstraints=critical,CA:TRUE")
        run("req", "-new", *ec, "-subj", "/CN=127.0.0.1", "-keyout", "leaf.key", "-out",
            "leaf.csr")
        with open(os.path.join(tls, "leaf.ext"), "w") as f:
            f.write("basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\n")
        run("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "leaf.ext", "-out", "leaf.pem")
        self.ca_file = os.path.join(tls, "ca.pem")
        self.cert_file = os.path.join(tls, "leaf.pem")
        self.key_file = os.path.join(tls, "leaf.key")
        self._tls = tls

    def maildir(self, user):
        return os.path.join(self.dir, "mail", user)

    def _write_config(self):
        d = self.dir
        conf = f"""base_dir = {d}/run
state_dir = {d}/state
log_path = {d}/dovecot.log
protocols = pop3
listen = 127.0.0.1
ssl = yes
ssl_cert = <{self._tls}/leaf.pem
ssl_key = <{self._tls}/leaf.key
disable_plaintext_auth = no
auth_failure_delay = 0
default_internal_user = dovecot
default_login_user = dovenull
mail_location = maildir:{d}/mail/%u
mail_fsync = never
pop3_uidl_format = %f
protocol pop3 {{
  mail_max_userip_connections = 100
}}
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {d}/users/%u
}}
userdb {{
  driver = passwd-file
  args = username_format=%u {d}/users/%u
  default_fields = uid={MAIL_UID} gid={MAIL_GID} home={d}/mail/%u
}}
service anvil {{
  unix_listener anvil-auth-penalty {{
    mode = 0
  }}
}}
service pop3-login {{
  inet_listener pop3 {{
    port = {self.port}
  }}
  inet_listener pop3s {{
    port = {self.tls_port}
    ssl = yes
  }}
  service_count = 0
  process_min_avail = 2
}}
service pop3 {{
  process_min_avail = 2
}}
"""
        with open(os.path.join(d, "dovecot.conf"), "w") as f:
            f.write(conf)

    def _start(self):
        err = open(os.path.join(self.dir, "dovecot.stderr"), "ab")
        self.proc = subprocess.Popen(
            [binary_path(), "-F", "-c", os.path.join(self.dir, "dovecot.conf")],
            stdin=subprocess.DEVNULL, stdout=err, stderr=err, start_new_session=True)
        err.close()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                self.proc = None
                return False
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                    if s.makefile("rb").readline().startswith(b"+OK"):
                        return True
            except OSError:
                pass
            time.sleep(0.05)
        raise RuntimeError("dovecot did not greet within 10 s; its log:\n" + self.log_text())

    def add_user(self, name, password):
        md = self.maildir(name)
        os.mkdir(md, 0o700)
        for sub in ("cur", "new", "tmp"):
            os.mkdir(os.path.join(md, sub), 0o700)
        for p in (md, md + "/cur", md + "/new", md + "/tmp"):
            os.chown(p, MAIL_UID, MAIL_GID)
        # One file per user: Dovecot checks a file it has read for changes
        # at most once a second.
        part = os.path.join(self.dir, "users", name + ".part")
        with open(part, "w") as f:
            f.write(f"{name}:{{PLAIN}}{password}:::::\n")
        os.chown(part, 0, grp.getgrnam("dovecot").gr_gid)
        os.chmod(part, 0o640)
        os.rename(part, os.path.join(self.dir, "users", name))

    def deliver(self, user, raw):
        """Writes the message as given; its base name is its UIDL."""
        self._deliveries += 1
        name = "%010d.K%08dP%d.kelvor" % (int(time.time()), self._deliveries, os.getpid())
        md = self.maildir(user)
        tmp = os.path.join(md, "tmp", name)
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        try:
            view = memoryview(raw)
            while view:
                view = view[os.write(fd, view):]
            os.fchown(fd, MAIL_UID, MAIL_GID)
        finally:
            os.close(fd)
        os.rename(tmp, os.path.join(md, "new", name))
        return name

    def log_text(self):
        out = ""
        for name in ("dovecot.log", "dovecot.stderr"):
            try:
                with open(os.path.join(self.dir, name), errors="replace") as f:
                    out += f.read()
            except OSError:
                pass
        return out

    def close(self):
        if self.proc is not None:
            group = self.proc.pid
            try:
                os.killpg(group, signal.SIGTERM)
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(group, signal.SIGKILL)
                self.proc.wait()
            except ProcessLookupError:
                pass
            try:
                os.killpg(group, signal.SIGKILL)  # what is left of this instance
            except ProcessLookupError:
                pass
            self.proc = None
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
