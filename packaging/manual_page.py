#!/usr/bin/env python3
"""Fills the manual page's reference sections from README.md's tables.

The settings, options, exit statuses, metrics and console messages are
described once, in README.md's tables; the page takes them from there, so
that an operator who reads only the page reads the same thing. A line of the
page template that reads

    @README_TABLE first-header@

becomes the rows of the README table whose header row begins with
"| first-header |", one .TP paragraph a row: the first cell is the tag, the
other cells the paragraph. A table with a "default" column gives its cell as
a last sentence, "Default: ...". Adding a row to a README table is all it
takes to have it in the page; a new table needs its line in the template.

Usage: manual_page.py README.md TEMPLATE OUTPUT
"""

import re
import sys

# The few characters outside ASCII that the tables use, as roff spells them;
# any other one stops the build, so that the page never holds a byte that
# man's input encoding could misread.
SPECIAL = {
    "\u2026": "\\&.\\|.\\|.\\&",  # …
    "\u2212": "\\(mi",  # −
    "\u00b1": "\\(+-",  # ±
    "\u00f7": "\\(di",  # ÷
    "\u00b7": "\\(md",  # ·
    "\u2014": "\\(em",  # —
    "\u2013": "\\(en",  # –
    "\u2019": "\\(aq",  # ’
}


class Failure(Exception):
    pass


def split_row(line):
    """The cells of a Markdown table row; a "\\|" is a "|" inside a cell."""
    cells, cell, i = [], "", 1
    body = line.strip()
    if not (body.startswith("|") and body.endswith("|")):
        raise Failure(f"not a table row: {line!r}")
    while i < len(body) - 1:
        if body.startswith("\\|", i):
            cell += "|"
            i += 2
            continue
        if body[i] == "|":
            cells.append(cell.strip())
            cell = ""
        else:
            cell += body[i]
        i += 1
    cells.append(cell.strip())
    return cells


def tables(readme):
    """Every table of the README: its header cells and its rows of cells."""
    found, lines, i = [], readme.splitlines(), 0
    while i < len(lines):
        if lines[i].startswith("|") and i + 1 < len(lines) and re.match(r"^\|[-:| ]+\|$", lines[i + 1]):
            header = split_row(lines[i])
            rows, i = [], i + 2
            while i < len(lines) and lines[i].startswith("|"):
                row = split_row(lines[i])
                if len(row) != len(header):
                    raise Failure(f"a row of the table '{header[0]}' has {len(row)} cells, not {len(header)}: {lines[i]!r}")
                rows.append(row)
                i += 1
            found.append((header, rows))
        else:
            i += 1
    return found


def escape(text):
    out = []
    for char in text.replace("\\", "\\e"):
        if char in SPECIAL:
            out.append(SPECIAL[char])
        elif ord(char) > 127:
            raise Failure(f"no roff spelling for {char!r} (U+{ord(char):04X}): add it to SPECIAL")
        else:
            out.append(char)
    return "".join(out)


def inline(markdown, sections=()):
    """One cell of Markdown (code spans, links, bold) as roff text. A link
    whose text names a section of the page becomes that section's name; any
    other points into README.md, which the package installs beside the page."""
    out, pos = [], 0
    for match in re.finditer(r"`([^`]*)`|\*\*([^*]+)\*\*|\[([^\]]+)\]\([^)]*\)", markdown):
        out.append(escape(markdown[pos:match.start()]))
        code, bold, link = match.groups()
        if code is not None:
            out.append("\\fB" + escape(code).replace("-", "\\-") + "\\fR")
        elif bold is not None:
            out.append("\\fB" + inline(bold, sections) + "\\fR")
        elif link.upper() in sections:
            out.append("\\fB" + escape(link.upper()).replace("-", "\\-") + "\\fR")
        else:
            out.append("\\fI" + inline(link, sections) + "\\fR in README.md")
        pos = match.end()
    out.append(escape(markdown[pos:]))
    return "".join(out)


def fill(text, width=78):
    """Lines of at most about width bytes, broken at spaces outside escapes,
    none of them beginning with a control character."""
    lines, line = [], ""
    for word in text.split(" "):
        if line and len(line) + 1 + len(word) > width:
            lines.append(line)
            line = word
        else:
            line = f"{line} {word}" if line else word
    if line:
        lines.append(line)
    return ["\\&" + l if l[:1] in (".", "'") else l for l in lines]


def sentence(text):
    text = text[0].upper() + text[1:] if text else text
    return text if text.endswith((".", "!", "?")) else text + "."


def tag_lines(cell, sections):
    """The paragraph's tag as text lines, not a macro's argument, so that
    quotes stay as they are. A list of names too long for one line (such as
    metrics) gives one tag line each."""
    names = cell.split(", ")
    if len(cell) > 60 and all(re.fullmatch(r"`[^`]+`", name) for name in names):
        lines = []
        for i, name in enumerate(names):
            lines.extend([".TQ"] if i else [])
            lines.extend(fill(inline(name, sections), width=10_000))
        return lines
    return fill(inline(cell, sections), width=10_000)


def render(header, rows, sections):
    out = []
    columns = [h.lower() for h in header]
    for row in rows:
        out.append(".TP")
        out.extend(tag_lines(row[0], sections))
        body = []
        default = None
        for name, cell in zip(columns[1:], row[1:]):
            if name == "default":
                default = cell
            elif name == "level":
                out[-1] += f" ({cell})"
            else:
                body.append(inline(sentence(cell), sections))
        if default is not None:
            body.append("Default: " + inline(default, sections) + ".")
        out.extend(fill(" ".join(body)))
    return out


def main(readme_path, template_path, output_path):
    readme = open(readme_path, encoding="utf-8").read()
    found = tables(readme)
    template = open(template_path, encoding="utf-8").read().splitlines()
    sections = {m.group(1) for m in (re.fullmatch(r'\.S[HS] "?([^"]+?)"?', l) for l in template) if m}
    page = []
    for number, line in enumerate(template, 1):
        match = re.fullmatch(r"@README_TABLE (.+)@", line)
        if not match:
            page.append(line)
            continue
        wanted = match.group(1)
        named = [t for t in found if t[0][0].lower() == wanted.lower()]
        if len(named) != 1:
            raise Failure(f"{template_path}:{number}: README.md has {len(named)} tables whose first header is '{wanted}', not one")
        page.extend(render(*named[0], sections))
    with open(output_path, "w", encoding="utf-8") as out:
        out.write("\n".join(page) + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    try:
        main(*sys.argv[1:])
    except (Failure, OSError) as failure:
        sys.exit(f"manual_page.py: {failure}")
