# The Python blocks of the README and of docs/python.md run as pasted against virtual cameras
# of both families, each in an empty folder that keeps only the files the block names.
import os
import re
import subprocess
import sys

import pytest

from conftest import PACKAGE_PATH

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def python_blocks(doc):
    """(line, code) of every ```python block of a document that is not marked "not run"."""
    text = open(os.path.join(ROOT, doc)).read()
    blocks = []
    for m in re.finditer(r"^```python\n(.*?)^```", text, re.S | re.M):
        code = m.group(1)
        if "# not run:" not in code:
            blocks.append((text[:m.start()].count("\n") + 1, code))
    return blocks


CASES = [(doc, line, code) for doc in ("README.md", "docs/python.md")
         if os.path.exists(os.path.join(ROOT, doc)) for line, code in python_blocks(doc)]


@pytest.mark.parametrize("camera", ["YV-T0-320,distance=1.2", "YV-E1-660,distance=1.2"])
@pytest.mark.parametrize("doc, line, code", CASES, ids=["%s:%d" % c[:2] for c in CASES])
def test_python_block_runs_as_pasted(tmp_path, camera, doc, line, code):
    env = {k: v for k, v in os.environ.items() if not k.startswith("YVTOF_")}
    env.update(PYTHONPATH=PACKAGE_PATH, YVTOF_VCAM=camera)
    r = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, "%s:%d on %s\n%s" % (doc, line, camera, r.stderr)
    named = set(re.findall(r"[\"']([\w.-]+)[\"']", code))
    left = [p.name for p in tmp_path.iterdir() if p.name not in named]
    assert left == [], "%s:%d left %s" % (doc, line, left)


def test_the_readme_has_a_python_block():
    assert python_blocks("README.md")
