#!/usr/bin/env python3
# The judge of the header decoder: Python's own email package with
# policy.default, which owes nothing to the library. Reads lines
# "FIELD<TAB>HEX" (the header block in hex; FIELD is subject, fromname or
# frommail) and writes, per line, the hex of what a reader of that field sees
# as Windows-1251, a character that Windows-1251 lacks being "?". Raw 8-bit
# text is given to the parser as UTF-8 when the block reads as UTF-8;
# otherwise policy.default cannot know what the bytes mean, and the value is
# read through compat32's decode_header, which hands the bytes back as
# they were.
import codecs
import email
import email.header
import email.utils
import sys
from email import policy


def keep_raw_bytes(error):
    out = bytearray()
    for ch in error.object[error.start:error.end]:
        code = ord(ch)
        out += bytes([code - 0xDC00]) if 0xDC80 <= code <= 0xDCFF else b"?"
    return bytes(out), error.end


codecs.register_error("kelvor-oracle", keep_raw_bytes)

for line in sys.stdin:
    field, block = line.rstrip("\n").split("\t")
    raw = bytes.fromhex(block) + b"\r\n"
    try:
        message = email.message_from_string(raw.decode("utf-8"), policy=policy.default)
    except UnicodeDecodeError:
        message = email.message_from_bytes(raw, policy=policy.compat32)
        name = "Subject" if field == "subject" else "From"
        value = b"".join(
            part if isinstance(part, bytes) else part.encode("latin-1")
            for part, _ in email.header.decode_header(message[name])
        ).decode("latin-1")
        if field != "subject":
            display, addr = email.utils.parseaddr(value)
            value = display if field == "fromname" else addr
        print(value.encode("latin-1").hex())
        continue
    if field == "subject":
        text = str(message["Subject"])
    else:
        address = message["From"].addresses[0]
        text = address.display_name if field == "fromname" else address.addr_spec
    print(text.encode("cp1251", "kelvor-oracle").hex())
