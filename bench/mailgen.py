"""Mailboxes for the benchmarks: messages with realistic 1-2 KB headers.

Deterministic for a seed. Headers carry Received chains, a folded DKIM
signature, folded recipient lists and, for about half of the messages,
encoded-word subjects and names in Windows-1251, KOI8-R or UTF-8.
"""

import base64
import random

SUBJECTS_BG = [
    "Покана за среща", "Фактура за декември", "Доставка на материали", "Годишен отчет",
    "Нова оферта", "Договор за поддръжка", "Протокол от заседание", "Заявка за ремонт",
]
SUBJECTS_EN = [
    "Quarterly report", "Re: Meeting on Monday", "Invoice 2026-117", "Your order has shipped",
    "Fwd: Contract draft", "Minutes of the board meeting", "Weekly newsletter",
]
NAMES_BG = ["Иван Петров", "Мария Иванова", "Пламен Колев", "Елена Димитрова", "Георги Стоянов"]
NAMES_EN = ["John Smith", "Anna Miller", "Office", "Support Team", "Peter Brown"]
DOMAINS = ["firma.bg", "example.com", "mail.example.org", "post.example.net"]


def encoded_word(text, charset, rng):
    data = text.encode(charset)
    if rng.random() < 0.5:
        return "=?%s?B?%s?=" % (charset, base64.b64encode(data).decode())
    q = "".join("_" if b == 0x20 else chr(b) if chr(b).isalnum() and b < 128 else "=%02X" % b
                for b in data)
    return "=?%s?Q?%s?=" % (charset, q)


def maybe_encoded(rng, bg, en):
    """A subject or display name: ASCII, or Bulgarian in one of three charsets."""
    r = rng.random()
    if r < 0.25:
        return encoded_word(rng.choice(bg), "windows-1251", rng)
    if r < 0.40:
        return encoded_word(rng.choice(bg), "UTF-8", rng)
    if r < 0.50:
        return encoded_word(rng.choice(bg), "koi8-r", rng)
    return rng.choice(en)


def address(rng, i):
    return "user%d@%s" % (rng.randrange(1000) + i % 7, rng.choice(DOMAINS))


def hexstr(rng, n):
    return "".join(rng.choice("0123456789abcdef") for _ in range(n))


def header(rng, i):
    lines = []
    for hop in range(rng.randint(2, 4)):
        lines += [
            "Received: from mx%d.%s (mx%d.%s [192.0.2.%d])" % (hop, rng.choice(DOMAINS), hop,
                                                            rng.choice(DOMAINS), rng.randrange(250)),
            "\tby mail.firma.bg (Postfix) with ESMTPS id %s" % hexstr(rng, 10).upper(),
            "\tfor <office@firma.bg>; Tue, 22 Dec 2026 %02d:%02d:%02d +0200" % (
                rng.randrange(24), rng.randrange(60), rng.randrange(60)),
        ]
    if rng.random() < 0.7:
        sig = base64.b64encode(rng.randbytes(192)).decode()
        lines += ["DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=%s; s=mail;" %
                  rng.choice(DOMAINS),
                  "\th=From:To:Subject:Date:Message-ID; bh=%s=;" % base64.b64encode(
                      rng.randbytes(32)).decode()[:43],
                  "\tb=" + sig[:64]] + ["\t " + sig[k:k + 64] for k in range(64, len(sig), 64)]
    sender = address(rng, i)
    lines += [
        "Message-ID: <%d.%s@%s>" % (i, hexstr(rng, 16), sender.split("@")[1]),
        "Date: %s, %d Dec 2026 %02d:%02d:%02d %s" % (
            rng.choice(["Mon", "Tue", "Wed", "Thu", "Fri"]), rng.randint(1, 28),
            rng.randrange(24), rng.randrange(60), rng.randrange(60),
            rng.choice(["+0200", "+0000", "-0500", "+0100"])),
        "From: %s <%s>" % (maybe_encoded(rng, NAMES_BG, NAMES_EN), sender),
    ]
    recipients = ["%s <%s>" % (rng.choice(NAMES_EN), address(rng, i + k))
                  for k in range(rng.randint(1, 4))]
    lines.append("To: " + recipients[0] + ("," if len(recipients) > 1 else ""))
    for k, r in enumerate(recipients[1:], 1):
        lines.append("\t" + r + ("," if k < len(recipients) - 1 else ""))
    if rng.random() < 0.3:
        lines.append("Cc: %s" % address(rng, i + 11))
    lines += [
        "Subject: " + maybe_encoded(rng, SUBJECTS_BG, SUBJECTS_EN),
        "MIME-Version: 1.0",
        "Content-Type: text/plain; charset=%s" % rng.choice(["windows-1251", "utf-8", "us-ascii"]),
        "Content-Transfer-Encoding: 8bit",
        "X-Mailer: Office Mailer 16.0.%d" % rng.randrange(9999),
        "List-Unsubscribe: <mailto:unsubscribe-%s@%s>" % (hexstr(rng, 12), rng.choice(DOMAINS)),
    ]
    text = "\r\n".join(lines) + "\r\n"
    # Pad to 1-2 KB with the kind of trace headers relays add.
    target = rng.randint(1024, 2048)
    while len(text) < target:
        text += "X-Spam-Status: No, score=-%d.%d required=5.0 tests=BAYES_00,DKIM_SIGNED\r\n" % (
            rng.randrange(5), rng.randrange(10))
    return text.encode("ascii")


def body(rng, size):
    out = []
    n = 0
    while n < size:
        line = "Line %d of the message body, with some ordinary text in it." % len(out)
        if len(out) % 17 == 5:
            line = "." + line  # goes dot-stuffed on the wire
        out.append(line)
        n += len(line) + 2
    return ("\r\n".join(out) + "\r\n").encode("ascii")


def message(rng, i):
    return header(rng, i) + b"\r\n" + body(rng, rng.randint(200, 2000))


def small_message(i):
    """A short message for the mailbox of 100,000, where only the listing counts."""
    return ("Message-ID: <%d@bulk.example.com>\r\nFrom: bulk@example.com\r\n"
            "To: office@firma.bg\r\nSubject: Bulk %d\r\nDate: Tue, 22 Dec 2026 10:00:00 +0200\r\n"
            "\r\nBody %d\r\n" % (i, i, i)).encode("ascii")


def big_message(size, seed=1):
    """One message of about size bytes: a header and base64-like body lines."""
    rng = random.Random(seed)
    head = header(rng, 0) + b"\r\n"
    line = base64.b64encode(rng.randbytes(57)) + b"\r\n"  # 76 characters, as MIME writes them
    count = max(0, (size - len(head)) // len(line))
    return head + line * count


def fill(server, user, count, seed=7, make=None):
    """Delivers count messages; gives their UIDLs in delivery (= message number) order."""
    rng = random.Random(seed)
    return [server.deliver(user, make(i) if make else message(rng, i)) for i in range(count)]
