#!/usr/bin/env python3
"""kelvor-host --help and its manual page say the same: the same options,
commands, host texts, exit codes and environment variables. The page renders
without a warning."""
import re
import subprocess
import sys

program, page = sys.argv[1], sys.argv[2]
help_text = subprocess.run([program, "--help"], check=True, capture_output=True, text=True).stdout
# One long line per paragraph and no hyphenation, so that every word stays whole.
rendered = subprocess.run(
    ["groff", "-man", "-Tascii", "-ww", "-P-cbou", "-rLL=2000n", "-rHY=0", page],
    check=True, capture_output=True, text=True)
if rendered.stderr.strip():
    sys.exit("the manual page renders with warnings:\n" + rendered.stderr)
manual = re.sub(r"\s+", " ", rendered.stdout)
# Section titles stand at the start of a line.
manual_sections = {}
title = None
for line in rendered.stdout.splitlines():
    if re.match(r"[A-Z][A-Z ]+$", line):
        title = line.strip()
        manual_sections[title] = ""
    elif title:
        manual_sections[title] += " " + line.strip()

failures = []


def section(text, title):
    """The lines of a help section: from its title to the next blank line."""
    lines = text.splitlines()
    start = lines.index(title) + 1
    end = next((i for i in range(start, len(lines)) if not lines[i].strip()), len(lines))
    return lines[start:end]


def manual_section(title):
    return re.sub(r"\s+", " ", manual_sections.get(title, "")) + " "


options_help = set(re.findall(r"--[a-z][a-z-]*", help_text))
options_manual = set(re.findall(r"--[a-z][a-z-]*", manual))
if options_help != options_manual:
    failures.append("options only in --help: %s; only in the page: %s"
                    % (sorted(options_help - options_manual), sorted(options_manual - options_help)))

for line in section(help_text, "Commands:"):
    match = re.match(r"  ([a-z]+(?: [a-z]+)?)(?= |$)", line)
    if match:
        command = match.group(1)
        # "account add" and "account list", "check", "decode"...
        command = command if command.split()[0] == "account" else command.split()[0]
        if not re.search(r"(^| )" + re.escape(command) + r"( |$)", manual_section("COMMANDS")):
            failures.append("command %r is not in the page's COMMANDS" % command)

for line in section(help_text, "Host texts (--host):"):
    for form in re.split(r",\s*", line.strip().split("  ")[0]):
        if form and form not in manual_section("HOST TEXTS"):
            failures.append("host text %r is not in the page's HOST TEXTS" % form)

codes_help = {line.split()[0] for line in section(help_text, "Exit codes:")}
codes_manual = set(re.findall(r"(?:^| )([0-9]) (?=[A-Z])", manual_section("EXIT STATUS")))
if codes_help != codes_manual:
    failures.append("exit codes in --help %s, in the page %s"
                    % (sorted(codes_help), sorted(codes_manual)))

variables = set()
for line in section(help_text, "Environment:"):
    variables |= set(re.findall(r"\b[A-Z][A-Z_]{2,}\b\*?", line))
for variable in sorted(variables):
    if variable not in manual_section("ENVIRONMENT"):
        failures.append("variable %s is not in the page's ENVIRONMENT" % variable)

if failures:
    sys.exit("\n".join(failures))
print("--help and the manual page agree: %d options, %d variables"
      % (len(options_help), len(variables)))
