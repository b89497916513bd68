#!/usr/bin/env python3
"""The documents stay true: README.md and the guides of doc/.

  docs_test.py links SOURCE            every relative link resolves: its file exists, and its #anchor is
                                       a heading of the Markdown file it names (GitHub's anchors)
  docs_test.py commands SOURCE BINARY  every importmivo command line they show (in a sh code block, or an
                                       inline code span) is one the program accepts: run with --help
                                       appended it exits 0, and every option it gives is one that the
                                       help of its command lists

Prints every fault found and exits 1 when there is one. Needs no network and no database.
"""
import pathlib
import re
import shlex
import subprocess
import sys

FENCE = re.compile(r"^\s*(```|~~~)\s*([\w-]*)")
LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
INLINE_CODE = re.compile(r"(`+)(.+?)\1")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
SHELL_BLOCKS = {"sh", "bash", "shell", "console"}
OPERATORS = {"|", "||", "&&", ";", ">", ">>", "<", "&", "(", ")", "2>", "2>&1"}


def documents(source):
    root = pathlib.Path(source)
    return [root / "README.md"] + sorted((root / "doc").glob("*.md"))


def split_blocks(text):
    """The lines outside code blocks, and the code blocks as (info string, lines)."""
    prose, blocks = [], []
    block = None
    for line in text.splitlines():
        fence = FENCE.match(line)
        if block is None and fence:
            block = (fence.group(2).lower(), [])
        elif block is not None and fence and not fence.group(2):
            blocks.append(block)
            block = None
        elif block is not None:
            block[1].append(line)
        else:
            prose.append(line)
    return prose, blocks


def paragraphs(prose):
    """The prose in paragraphs, each on one line: a link or a code span may wrap."""
    out, current = [], []
    for line in prose + [""]:
        if line.strip():
            current.append(line.strip())
        elif current:
            out.append(" ".join(current))
            current = []
    return out


def github_anchor(heading):
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)
    text = text.replace("`", "").replace("*", "").strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    prose, _ = split_blocks(path.read_text(encoding="utf-8"))
    seen = {}
    found = set()
    for line in prose:
        m = HEADING.match(line)
        if not m:
            continue
        anchor = github_anchor(m.group(2))
        n = seen.get(anchor, 0)
        seen[anchor] = n + 1
        found.add(anchor if n == 0 else f"{anchor}-{n}")
    return found


def without_inline_code(line):
    return INLINE_CODE.sub("", line)


def link_faults(doc, root):
    faults = []
    prose, _ = split_blocks(doc.read_text(encoding="utf-8"))
    for line in paragraphs(prose):
        for target in LINK.findall(without_inline_code(line)):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):  # http:, https:, mailto:: not relative
                continue
            path, _, anchor = target.partition("#")
            where = f"{doc.relative_to(root)}: link {target}"
            linked = (doc.parent / path).resolve() if path else doc
            if not linked.exists():
                faults.append(f"{where}: {path} does not exist")
                continue
            if anchor and (linked.suffix != ".md" or anchor not in anchors(linked)):
                faults.append(f"{where}: no heading #{anchor} in {linked.name}")
    return faults


def shell_lines(lines):
    """The lines of a shell code block, a line ending with a backslash joined to the next."""
    out, pending = [], ""
    for line in lines:
        if line.rstrip().endswith("\\"):
            pending += line.rstrip()[:-1] + " "
            continue
        out.append(pending + line)
        pending = ""
    if pending:
        out.append(pending)
    return out


def commands_in(line, synopsis):
    """The argument lists of the importmivo commands of one shell line (after sudo and its -u USER).
    In a synopsis (an inline code span) brackets are dropped, so that [--days N] is checked too."""
    if synopsis:
        line = line.replace("[", " ").replace("]", " ")
    lexer = shlex.shlex(line, posix=True, punctuation_chars=True)
    lexer.whitespace_split = True
    lexer.commenters = "#"
    try:
        tokens = list(lexer)
    except ValueError as e:
        return [None], str(e)
    commands, segment = [], []
    for token in tokens + [";"]:
        if token not in OPERATORS:
            segment.append(token)
            continue
        while segment and re.match(r"^\w+=", segment[0]):  # VAR=value before the command
            segment.pop(0)
        if segment and segment[0] == "sudo":
            segment.pop(0)
            while segment and segment[0].startswith("-"):
                segment = segment[2:] if segment[0] in ("-u", "-g") else segment[1:]
        if segment and segment[0] == "importmivo":
            commands.append(segment[1:])
        segment = []
    return commands, None


def shown_commands(doc):
    """(where, line, arguments) of every importmivo command a document shows."""
    text = doc.read_text(encoding="utf-8")
    prose, blocks = split_blocks(text)
    shown = []
    for info, lines in blocks:
        if info in SHELL_BLOCKS:
            shown += [(f"{doc.name}, a {info} block", line, False) for line in shell_lines(lines)]
    for line in paragraphs(prose):
        for _, code in INLINE_CODE.findall(line):
            if code == "importmivo" or code.startswith("importmivo "):
                shown.append((f"{doc.name}, inline", code, True))
    out = []
    for where, line, synopsis in shown:
        commands, error = commands_in(line, synopsis)
        for args in commands:
            out.append((where, line, args, error))
    return out


def option_names(args):
    names = []
    for a in args:
        if a == "--":
            break
        if a.startswith("--"):
            names.append(a.split("=", 1)[0])
        elif re.match(r"^-[A-Za-z]+$", a):
            names += ["-" + c for c in a[1:]]
    return names


def command_faults(doc, binary):
    faults = []
    for where, line, args, error in shown_commands(doc):
        if error:
            faults.append(f"{where}: `{line}`: cannot be read as a shell line ({error})")
            continue
        run = subprocess.run([binary] + args + ["--help"], capture_output=True, text=True, timeout=30)
        if run.returncode != 0 or not run.stdout.startswith("Usage:"):
            faults.append(f"{where}: `{line}`: refused (exit status {run.returncode}): {run.stderr.strip()}")
            continue
        for name in option_names(args):
            if not re.search(r"(^|[\s,])" + re.escape(name) + r"([\s,]|$)", run.stdout, re.M):
                faults.append(f"{where}: `{line}`: {name} is not an option of this command")
    return faults


def main(argv):
    if len(argv) < 3 or argv[1] not in ("links", "commands") or (argv[1] == "commands" and len(argv) < 4):
        print(__doc__, file=sys.stderr)
        return 2
    root = pathlib.Path(argv[2]).resolve()
    docs = documents(root)
    faults, checked = [], 0
    for doc in docs:
        if argv[1] == "links":
            faults += link_faults(doc, root)
        else:
            checked += len(shown_commands(doc))
            faults += command_faults(doc, argv[3])
    for f in faults:
        print("FAIL:", f)
    if argv[1] == "commands" and checked == 0:
        print("FAIL: no importmivo command line found: the check would prove nothing")
        return 1
    print(f"{len(docs)} documents" + (f", {checked} command lines" if argv[1] == "commands" else "") +
          f": {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
