#!/usr/bin/env python3
"""Runs the shell, C and Python blocks of the documentation as a user would paste them.

    scripts/run_snippets.py --build BUILD_DIR [--jobs N] [--list] [FILE.md ...]

Every ```sh / ```c / ```python block of README.md, CONTRIBUTING.md and docs/*.md carries a
marker on the line before it:

    <!-- run -->                          run it
    <!-- run: writes=out/,cloud.ply -->   run it; it leaves these names (fnmatch patterns)
    <!-- run: families=t0 -->             only against that camera family (t0, e1)
    <!-- run: vcam=YV-T0-320,serial=0a0b -->  once, against this YVTOF_VCAM instead
    <!-- run: save=app.c -->              the block is a file the next run block uses
    <!-- run: exclusive -->               one at a time on the machine (a fixed TCP port)
    <!-- not run: why -->                 cannot run here (udev, /usr, the CI run itself)

A Python block whose first line is "# not run: why" counts as not run as well. A block of
these languages without a marker fails the run, so none is forgotten.

Each block runs once per camera family (T0 and E1 virtual cameras, through the drop-in libusb
of BUILD_DIR/vcam and YVTOF_VCAM; a block that sets YVTOF_VCAM itself runs once) in an empty
temporary folder that shows the repository's top-level entries (and build/ as BUILD_DIR)
through links, as if pasted at the top of the tree. HOME is a scratch folder of its own, the
built tools are on PATH and the Python package on PYTHONPATH. A block passes when it exits 0
and leaves nothing in its folder but the names its marker says it writes. C blocks are
compiled outside the folder (cc -std=c99 -Wall -Werror against include/ and BUILD_DIR/src)
and run inside it.
"""
import argparse
import concurrent.futures
import contextlib
import fcntl
import fnmatch
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LANGS = {"sh": "sh", "bash": "sh", "shell": "sh", "c": "c", "python": "python", "py": "python"}
FAMILIES = {"t0": "YV-T0-320,distance=1.2", "e1": "YV-E1-660,distance=1.2"}
MARKER = re.compile(r"^<!--\s*(run|not run)\s*(?::\s*(.*?))?\s*-->\s*$")
# Top-level entries that a snippet never needs and that must not be shown (or written) twice.
HIDDEN = {".git", ".cache", "out"}


class Block:
    def __init__(self, doc, line, lang, code, marker):
        self.doc, self.line, self.lang, self.code = doc, line, lang, code
        self.run, self.attrs, self.reason = False, {}, ""
        self.saved = []  # (name, code) of the blocks saved for this one
        if marker is None:
            return
        kind, rest = marker.group(1), marker.group(2) or ""
        if kind == "not run":
            self.reason = rest or "no reason given"
            return
        self.run = True
        for item in rest.split():
            key, _, value = item.partition("=")
            self.attrs[key] = value

    @property
    def where(self):
        return "%s:%d" % (self.doc, self.line)


def blocks_of(doc):
    """The blocks of the runnable languages in a document, with their markers, and the errors."""
    lines = open(os.path.join(ROOT, doc), encoding="utf-8").read().split("\n")
    found, errors = [], []
    i = 0
    while i < len(lines):
        m = re.match(r"^(\s*)```(\S*)", lines[i])
        if not m:
            i += 1
            continue
        indent, lang = m.group(1), m.group(2).lower()
        j = i + 1
        while j < len(lines) and not lines[j].strip().startswith("```"):
            j += 1
        code = "\n".join(l[len(indent):] if l.startswith(indent) else l
                         for l in lines[i + 1:j]) + "\n"
        if lang in LANGS:
            k = i - 1
            while k >= 0 and not lines[k].strip():
                k -= 1
            marker = MARKER.match(lines[k].strip()) if k >= 0 else None
            block = Block(doc, i + 1, LANGS[lang], code, marker)
            first = code.lstrip().split("\n", 1)[0]
            if marker is None and LANGS[lang] == "python" and first.startswith("# not run:"):
                block.reason = first[len("# not run:"):].strip()
            elif marker is None:
                errors.append("%s: a ```%s block without <!-- run --> or <!-- not run: why -->"
                              % (block.where, lang))
            found.append(block)
        i = j + 1
    # A saved block belongs to the next block that runs.
    pending = []
    for b in found:
        if b.run and "save" in b.attrs:
            pending.append((b.attrs["save"], b.code))
            b.run = False
            b.reason = "saved as %s for the next block" % b.attrs["save"]
        elif b.run and pending:
            b.saved, pending = pending, []
    if pending:
        errors.append("%s: saved blocks with no block after them that runs" % doc)
    return found, errors


def link_tree(folder, build):
    links = []
    for name in sorted(os.listdir(ROOT)):
        if name in HIDDEN or name.startswith("build"):
            continue
        os.symlink(os.path.join(ROOT, name), os.path.join(folder, name))
        links.append(name)
    os.symlink(build, os.path.join(folder, "build"))
    links.append("build")
    return links


@contextlib.contextmanager
def machine_lock():
    """Blocks that take a fixed resource (a TCP port) run one at a time on the machine, also
    across runs of this script."""
    with open(os.path.join(tempfile.gettempdir(), "yvtof-snippets-exclusive.lock"), "w") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def run_one(block, family, build):
    cameras = block.attrs.get("vcam") or FAMILIES[family]
    scratch = tempfile.mkdtemp(prefix="yvtof-snippet-")
    folder = os.path.join(scratch, "here")
    home = os.path.join(scratch, "home")
    os.makedirs(folder)
    os.makedirs(home)
    try:
        links = link_tree(folder, build)
        for name, code in block.saved:
            with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
                f.write(code)
        env = {k: v for k, v in os.environ.items() if not k.startswith("YVTOF_")}
        env.pop("XDG_CACHE_HOME", None)
        tools = [os.path.join(build, "tools", t) for t in ("yvtof", "viewer", "yvtof-vcam")]
        env.update(HOME=home, YVTOF_VCAM=cameras,
                   LD_LIBRARY_PATH=os.path.join(build, "vcam"),
                   PYTHONPATH=os.path.join(build, "python"),
                   # Debian's python3 first: the package is built for /usr/bin/python3.
                   PATH=os.pathsep.join(tools + ["/usr/bin", env.get("PATH", "/bin")]))
        timeout = int(block.attrs.get("timeout", "300"))
        if block.lang == "sh":
            cmd = ["bash", "-eo", "pipefail", "-c", block.code]
        elif block.lang == "python":
            cmd = ["/usr/bin/python3", "-c", block.code]
        else:
            src, exe = os.path.join(scratch, "snippet.c"), os.path.join(scratch, "snippet")
            with open(src, "w", encoding="utf-8") as f:
                f.write(block.code)
            cc = subprocess.run(["cc", "-std=c99", "-Wall", "-Werror", "-I",
                                 os.path.join(ROOT, "include"), src, "-L",
                                 os.path.join(build, "src"), "-lyvtof", "-o", exe],
                                capture_output=True, text=True)
            if cc.returncode != 0:
                return False, "does not compile:\n" + cc.stderr
            env["LD_LIBRARY_PATH"] += os.pathsep + os.path.join(build, "src")
            cmd = [exe]
        try:
            with machine_lock() if "exclusive" in block.attrs else contextlib.nullcontext():
                r = subprocess.run(cmd, cwd=folder, env=env, capture_output=True, text=True,
                                   timeout=timeout)
        except subprocess.TimeoutExpired:
            return False, "did not end within %d s" % timeout
        if r.returncode != 0:
            return False, "exit code %d\n%s%s" % (r.returncode, r.stdout[-3000:],
                                                  r.stderr[-3000:])
        for name in links:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                os.unlink(path)
        writes = [w.rstrip("/") for w in block.attrs.get("writes", "").split(",") if w]
        writes += [name for name, _ in block.saved]
        left = sorted(n for n in os.listdir(folder)
                      if not any(fnmatch.fnmatchcase(n, w) for w in writes))
        if left:
            return False, "left in its folder: %s (name them in writes=)" % ", ".join(left)
        return True, ""
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", required=True, help="build folder (tools, vcam, python, src)")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    ap.add_argument("--list", action="store_true", help="list the blocks and their markers")
    ap.add_argument("docs", nargs="*")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    docs = args.docs or (["README.md", "CONTRIBUTING.md"] +
                         sorted(os.path.relpath(p, ROOT)
                                for p in glob.glob(os.path.join(ROOT, "docs", "*.md"))))
    blocks, errors = [], []
    for doc in docs:
        if os.path.exists(os.path.join(ROOT, doc)):
            found, errs = blocks_of(doc)
            blocks += found
            errors += errs
    if args.list:
        for b in blocks:
            print("%-28s %-6s %s" % (b.where, b.lang, "run " + " ".join(
                "%s=%s" % kv for kv in b.attrs.items()) if b.run else "not run: " + b.reason))
    jobs = []
    for b in blocks:
        if not b.run:
            continue
        families = b.attrs.get("families", "t0,e1").split(",")
        if "vcam" in b.attrs or "YVTOF_VCAM=" in b.code or "yvtof.vcam.plug" in b.code:
            families = families[:1]
        for fam in families:
            if fam not in FAMILIES:
                errors.append("%s: unknown family %s" % (b.where, fam))
                continue
            jobs.append((b, fam))
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        futures = {pool.submit(run_one, b, fam, build): (b, fam) for b, fam in jobs}
        for fut in concurrent.futures.as_completed(futures):
            b, fam = futures[fut]
            ok, why = fut.result()
            print("%s %s [%s %s]" % ("ok  " if ok else "FAIL", b.where, b.lang, fam))
            if not ok:
                failed += 1
                print("    " + why.rstrip().replace("\n", "\n    "))
    skipped = sum(1 for b in blocks if not b.run)
    for e in errors:
        print("FAIL " + e)
    print("run_snippets: %d runs passed, %d failed; %d blocks not run (marked why)%s"
          % (len(jobs) - failed, failed, skipped,
             "; %d unmarked or bad markers" % len(errors) if errors else ""))
    return 1 if failed or errors else 0


if __name__ == "__main__":
    sys.exit(main())
