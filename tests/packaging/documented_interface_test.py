#!/usr/bin/env python3
"""README.md's tables, the binary's --help, the metrics file a run writes and
the manual page name the same options, settings, exit statuses and metrics.

The manual page takes these tables from README.md when it is built; this
test keeps README.md true to the binary, and checks that the page did take
every row. A new option, setting or metric fails it until README.md's table
has its row.

Usage:
    documented_interface_test.py --readme README.md --binary PATH --page PAGE.8
                                 --schema example/schema.sql --log example/access.log
Exit status 0 when everything agrees, 1 otherwise.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging"))
import manual_page  # noqa: E402  (the page's own reading of the tables)


def table(readme, first_header):
    named = [rows for header, rows in manual_page.tables(readme) if header[0].lower() == first_header]
    if len(named) != 1:
        raise SystemExit(f"FAIL: README.md has {len(named)} tables whose first header is '{first_header}'")
    return named[0]


def names(cell):
    """The names a first cell gives: each code span's first word."""
    return [span.split(" ")[0] for span in re.findall(r"`([^`]+)`", cell)]


def block(text, title):
    """The indented lines after the line that begins with title, up to a blank one."""
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(title))
    out = []
    for line in lines[start + 1:]:
        if not line.strip():
            break
        out.append(line)
    return out


def help_options(help_text):
    options = set()
    usage = help_text.split("\n\n", 1)[0]
    options.update(re.findall(r"(?<![\w-])(--?[a-z][a-z-]*|--)(?![\w-])", usage))
    for line in block(help_text, "Arguments"):
        if re.match(r"^  \S", line):
            first_column = re.split(r"\s{2,}", line.strip())[0]
            options.update(item.split(" ")[0] for item in first_column.split(", "))
    return options


def help_settings(help_text):
    text = "\n".join(block(help_text, "Settings"))
    settings = {}
    for match in re.finditer(r"^  ([A-Z][A-Z0-9_]+)\s(.*?)\(default\s+([^)]*)\)", text, re.M | re.S):
        settings[match.group(1)] = " ".join(match.group(3).split())
    return settings


def help_statuses(help_text):
    return {m.group(1) for line in block(help_text, "Exit statuses") if (m := re.match(r"^  ([0-9]+)\s", line))}


def plain(cell):
    return cell.replace("`", "").strip()


def written_metrics(binary, schema, log):
    with tempfile.TemporaryDirectory() as scratch:
        database = os.path.join(scratch, "quimra.db")
        subprocess.run(["sqlite3", database], input=open(schema).read(), text=True, check=True)
        metrics = os.path.join(scratch, "segment_accounting.prom")
        environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "QUIMRA_DB_PATH": database,
                       "LAST_RUN_TIME_PATH": os.path.join(scratch, "last_bandwidth_check.json"),
                       "METRICS_PATH": metrics}
        run = subprocess.run([binary, log], env=environment, capture_output=True, text=True)
        if run.returncode != 0:
            raise SystemExit(f"FAIL: the run on {log} ended with status {run.returncode}:\n{run.stderr}")
        return set(re.findall(r"^# TYPE (\S+) ", open(metrics).read(), re.M))


def page_section(page_text, title):
    match = re.search(rf"^{re.escape(title)}\n(.*?)(?=^[A-Z])", page_text, re.M | re.S)
    if not match:
        raise SystemExit(f"FAIL: the manual page has no {title} section")
    return match.group(1)


def main():
    parser = argparse.ArgumentParser()
    for name in ("readme", "binary", "page", "schema", "log"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    readme = open(args.readme, encoding="utf-8").read()
    help_text = subprocess.run([args.binary, "--help"], capture_output=True, text=True, check=True).stdout
    page_text = subprocess.run(["man", "-l", args.page], capture_output=True, text=True, check=True,
                               env={**os.environ, "MANWIDTH": "200", "LC_ALL": "C.UTF-8", "MANROFFSEQ": ""}).stdout
    failures = []

    def agree(what, documented, actual, documented_by="README.md's table", actual_by="--help"):
        for name in sorted(actual - documented):
            failures.append(f"{what} {name}: in {actual_by}, not in {documented_by}")
        for name in sorted(documented - actual):
            failures.append(f"{what} {name}: in {documented_by}, not in {actual_by}")

    options = table(readme, "option")
    agree("option", {n for row in options for n in names(row[0])}, help_options(help_text))

    settings = {plain(row[0]): plain(row[1]) for row in table(readme, "variable")}
    from_help = help_settings(help_text)
    agree("setting", set(settings), set(from_help))
    for name in sorted(set(settings) & set(from_help)):
        # --help may say more about a default than the table's cell.
        if settings[name] != from_help[name] and not from_help[name].startswith(settings[name] + ";"):
            failures.append(f"setting {name}: README.md's default is '{settings[name]}', --help's '{from_help[name]}'")

    statuses = table(readme, "status")
    agree("exit status", {plain(row[0]) for row in statuses}, help_statuses(help_text))

    metrics = table(readme, "metric")
    agree("metric", {n for row in metrics for n in names(row[0])},
          written_metrics(args.binary, args.schema, args.log), actual_by="the metrics file of a run")

    # The page's sections hold every row they were made from.
    for section, rows, indent in (("OPTIONS", options, 7), ("ENVIRONMENT", table(readme, "variable"), 7),
                                  ("METRICS", metrics, 7), ("EXIT STATUS", statuses, 7),
                                  ("DIAGNOSTICS", table(readme, "message"), 7)):
        text = page_section(page_text, section)
        for row in rows:
            spans = re.findall(r"`([^`]+)`", row[0])
            name = (spans[0] if spans else row[0]).replace("\u2026", "...")
            if not re.search(rf"^ {{{indent}}}(.*, )?{re.escape(name)}", text, re.M):
                failures.append(f"the page's {section} lacks {name}")

    for failure in failures:
        print("FAIL: " + failure, file=sys.stderr)
    if failures:
        return 1
    print(f"README.md, --help, the metrics file and the manual page agree: {len(options)} options, "
          f"{len(settings)} settings, {len(statuses)} exit status rows, {len(metrics)} metric rows")
    return 0


if __name__ == "__main__":
    sys.exit(main())
