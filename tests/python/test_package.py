# The package around the compiled module: import checks (interpreter, numpy), version, type
# stubs, the console log, and threads at first use and at interpreter exit (each in its own
# interpreter, with a time limit).
import ast
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import yvtof
from conftest import PACKAGE_PATH

HERE = os.path.dirname(os.path.abspath(__file__))
STUBS = os.path.join(os.path.dirname(os.path.abspath(yvtof.__file__)))


def python_env(package_path=PACKAGE_PATH, **extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("YVTOF_LOG_FILE", "YVTOF_VCAM", "YVTOF_LOG_LEVEL", "YVTOF_LOG_CONSOLE",
                        "YVTOF_WORK_DIR")}
    env["PYTHONPATH"] = package_path
    env.update(extra)
    return env


def run_python(code, cwd, timeout=60, package_path=PACKAGE_PATH, **extra):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd,
                          env=python_env(package_path, **extra), capture_output=True, text=True,
                          timeout=timeout)


def last_line(text):
    return text.strip().splitlines()[-1]


def test_version_is_the_projects():
    # PEP 440 form of the library's own version text ("v2.100" -> "2.100.0").
    assert yvtof.__version__.split(".")[:2] == yvtof.VERSION.lstrip("v").split(".")[:2]
    assert all(part.isdigit() for part in yvtof.__version__.split("."))


@pytest.fixture
def package_copy(tmp_path):
    """A copy of the built package whose build record can be altered."""
    dst = tmp_path / "site"
    shutil.copytree(os.path.join(PACKAGE_PATH, "yvtof"), dst / "yvtof")
    return dst


def test_another_python_version_fails_at_import_with_one_line_saying_how_to_build(
        package_copy, tmp_path):
    build = package_copy / "yvtof" / "_build.py"
    build.write_text(build.read_text().replace(
        "PYTHON_VERSION = (%d, %d)" % sys.version_info[:2], "PYTHON_VERSION = (3, 99)"))
    r = run_python("import yvtof", tmp_path, package_path=str(package_copy))
    assert r.returncode == 1
    line = last_line(r.stderr)
    assert line.startswith("ImportError: yvtof: built for Python 3.99"), r.stderr
    assert sys.executable in line and "-DPython3_EXECUTABLE=" + sys.executable in line
    # The one line is the whole story: no chained traceback of a later failure.
    assert "During handling" not in r.stderr and "numpy" not in r.stderr


def test_missing_numpy_fails_at_import_with_one_line(tmp_path):
    # sys.modules[name] = None makes importing that name fail, as when it is not installed.
    r = run_python("import sys; sys.modules['numpy'] = None; import yvtof", tmp_path)
    assert r.returncode == 1
    line = last_line(r.stderr)
    assert line.startswith("ImportError: yvtof: needs numpy"), r.stderr
    assert sys.executable in line and "python3-numpy" in line
    assert "During handling" not in r.stderr


def test_every_existing_name_is_reached_through_the_package():
    compiled = yvtof._yvtof
    public = [n for n in dir(compiled) if not n.startswith("_")]
    assert public and all(getattr(yvtof, n) is getattr(compiled, n) for n in public)
    assert yvtof.vcam is compiled.vcam
    with pytest.raises(yvtof.Error):  # the exception types are the module's own
        yvtof.open()


def stub_names(path):
    """Top-level names and {class: members} of a stub file."""
    tree = ast.parse(open(path).read())
    names, members = set(), {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        if isinstance(node, ast.ClassDef):
            members[node.name] = {n.name for n in node.body if isinstance(n, ast.FunctionDef)} | {
                n.target.id for n in node.body if isinstance(n, ast.AnnAssign)}
    return names, members


@pytest.mark.parametrize("stub, module", [("_yvtof.pyi", "yvtof._yvtof"),
                                          ("_vcam.pyi", "yvtof._yvtof.vcam")])
def test_type_stubs_name_every_call_and_member(stub, module):
    obj = yvtof._yvtof if module == "yvtof._yvtof" else yvtof.vcam
    names, members = stub_names(os.path.join(STUBS, stub))
    runtime = {n for n in dir(obj) if not n.startswith("_")}
    # Aliases of the stub (array types) are not the module's.
    aliases = {"F32Array", "U8Array", "U32Array", "CamParams"}
    missing = runtime - names - {"vcam"}
    assert not missing, "add to python/yvtof/%s: %s" % (stub, sorted(missing))
    assert not (names - aliases - runtime), "in %s, not in the module" % stub
    for cls, stubbed in members.items():
        real = getattr(obj, cls)
        if isinstance(real, type) and issubclass(real, BaseException):
            continue
        have = {n for n in vars(real) if not n.startswith("_") and n not in ("name", "value")}
        have |= {n for n in ("__enter__", "__exit__", "__iter__", "__next__", "__getitem__",
                             "__setitem__") if n in vars(real)}
        # Every pybind11 class has an __init__ (one that refuses, without a constructor).
        stubbed = stubbed - {"name", "value", "__init__"}
        assert have == stubbed, (cls, sorted(have ^ stubbed))


def test_console_is_silent_and_the_exception_says_why(tmp_path):
    code = """
        import yvtof
        yvtof.vcam.plug("YV-T0-320,bus=2,port=5,noaccess=1")
        try:
            yvtof.open()
        except yvtof.Error as e:
            print("raised:", e)
    """
    r = run_python(code, tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""
    assert r.stdout.startswith("raised: ") and len(r.stdout.splitlines()) == 1, r.stdout
    # The library's own reason, as it would have logged it: the first error of the call.
    assert "no camera opened: no permission to open the camera at bus 2 port 5 " \
           "(LIBUSB_ERROR_ACCESS): install the SDK's udev rules" in r.stdout, r.stdout


def test_a_failure_carries_its_own_reason_not_an_earlier_one(tmp_path):
    bad = tmp_path / "bad.yvr"
    bad.write_bytes(b"not a recording")
    messages = []
    for path in (bad, tmp_path / "missing.yvr"):
        with pytest.raises(yvtof.Error) as e:
            yvtof.recording_frames(str(path))
        messages.append(str(e.value))
    assert messages[0] == '%s is not a whole recording: %s: not a yvtof recording ' \
                          '(no "YVTOFREC" header)' % (bad, bad)
    assert messages[1].startswith("%s is not a whole recording: " % (tmp_path / "missing.yvr"))
    assert "No such file or directory" in messages[1] and "YVTOFREC" not in messages[1]


def test_log_config_turns_the_console_on_on_standard_error(tmp_path):
    code = """
        import yvtof
        yvtof.log_config(yvtof.LOG_WRN)
        yvtof.vcam.plug("YV-T0-320,bus=2,port=5,noaccess=1")
        try:
            yvtof.open()
        except yvtof.Error:
            print("raised")
    """
    r = run_python(code, tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "raised\n"
    assert "[ERR]" in r.stderr and "LIBUSB_ERROR_ACCESS" in r.stderr
    # The environment wins over the module's silence.
    r = run_python(code.replace("yvtof.log_config(yvtof.LOG_WRN)", ""), tmp_path,
                   YVTOF_LOG_LEVEL="err")
    assert "[ERR]" in r.stderr and r.stdout == "raised\n"
    with pytest.raises(ValueError):
        yvtof.log_config(yvtof.LOG_NONE, stream="stdlog")


FIRST_ARRAYS = """
    import threading, yvtof
    vcam = yvtof.vcam.plug("YV-T0-320")
    threads = [threading.Thread(target=vcam.expected_image) for _ in range(4)]
    for t in threads: t.start()
    for t in threads: t.join()
    print("done")
"""


@pytest.mark.parametrize("run", range(3))
def test_threads_making_the_first_arrays_at_once_do_not_deadlock(tmp_path, run):
    r = run_python(FIRST_ARRAYS, tmp_path, timeout=30)
    assert (r.returncode, r.stdout) == (0, "done\n"), r.stderr


# Daemon threads inside the library at exit: waiting for a frame that never comes, serving a
# frame callback at a high rate, fetching while a hot-plug registration runs.
EXIT_WHILE_WAITING = {
    "fetch": """
        import threading, yvtof
        yvtof.vcam.plug("YV-T0-320,fps=0")
        cam = yvtof.open(); cap = cam.capture(); ready = threading.Event()
        def run():
            ready.set()
            while True:
                try: cap.fetch()
                except yvtof.Timeout: pass
        threading.Thread(target=run, daemon=True).start(); ready.wait()
    """,
    "callback": """
        import threading, yvtof
        yvtof.vcam.plug("YV-T0-320,fps=200")
        cam = yvtof.open(); got = threading.Event()
        cam.set_frame_callback(lambda f: got.set())
        cap = cam.capture()
        threading.Thread(target=lambda: cap.wait(0), daemon=True).start(); got.wait(10)
    """,
    "hotplug": """
        import threading, yvtof
        yvtof.vcam.plug("YV-T0-320,fps=100")
        yvtof.hotplug_register(lambda event, record: None)
        cam = yvtof.open(); cap = cam.capture(); first = threading.Event()
        def run():
            while True:
                cap.fetch().distance(); first.set()
        threading.Thread(target=run, daemon=True).start(); first.wait(10)
    """,
}


def test_exit_while_daemon_threads_wait_in_the_library_is_clean(tmp_path):
    # The fault showed in some runs out of ten: forty runs, eight at a time.
    runs = [name for name in EXIT_WHILE_WAITING for _ in range(14)][:40]
    outcomes = []
    for start in range(0, len(runs), 8):
        procs = [(name, subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent(EXIT_WHILE_WAITING[name]) + "print('exit')"],
            cwd=tmp_path, env=python_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True)) for name in runs[start:start + 8]]
        for name, p in procs:
            try:
                out, err = p.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                p.kill()
                out, err = p.communicate()
                outcomes.append((name, "hung", err[-300:]))
                continue
            if p.returncode != 0 or out != "exit\n":
                outcomes.append((name, p.returncode, err[-300:]))
    assert outcomes == []


EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(HERE)), "examples", "python")


def mypy(tmp_path, *paths):
    # An installed package (py.typed) is found by mypy itself; mypy refuses site-packages in
    # MYPYPATH.
    installed = os.path.basename(PACKAGE_PATH) in ("site-packages", "dist-packages")
    env = python_env() if installed else python_env(MYPYPATH=PACKAGE_PATH)
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
                           "--cache-dir", str(tmp_path / "mypy-cache"), *paths],
                          env=env, capture_output=True, text=True, timeout=240)


def test_examples_type_check_against_the_stubs(tmp_path):
    pytest.importorskip("mypy", reason="needs Debian's python3-mypy")
    examples = sorted(os.path.join(EXAMPLES, f) for f in os.listdir(EXAMPLES) if f.endswith(".py"))
    r = mypy(tmp_path, *examples)
    assert r.returncode == 0, r.stdout + r.stderr


def test_the_stubs_catch_a_wrong_call(tmp_path):
    pytest.importorskip("mypy", reason="needs Debian's python3-mypy")
    wrong = tmp_path / "wrong.py"
    wrong.write_text(textwrap.dedent("""
        import yvtof
        with yvtof.open() as cam, cam.capture(frames="3") as cap:
            frame = cap.poll()
            frame.distance()
    """))
    out = mypy(tmp_path, str(wrong)).stdout
    assert 'incompatible type "str"; expected "Optional[int]"' in out, out
    assert 'Item "None" of "Optional[Frame]" has no attribute "distance"' in out, out


def test_cameras_keep_their_working_files_in_the_cache_folder(tmp_path):
    show = "import os, yvtof; print(os.environ.get('YVTOF_WORK_DIR'))"
    cases = [
        ({"XDG_CACHE_HOME": str(tmp_path / "xdg"), "HOME": str(tmp_path / "home")},
         tmp_path / "xdg" / "yvtof"),
        ({"XDG_CACHE_HOME": "relative", "HOME": str(tmp_path / "home")},
         tmp_path / "home" / ".cache" / "yvtof"),
        ({"YVTOF_WORK_DIR": str(tmp_path / "mine"), "HOME": str(tmp_path / "home")},
         tmp_path / "mine"),
    ]
    for env, want in cases:
        r = run_python(show, tmp_path, **env)
        assert r.returncode == 0, r.stderr
        assert r.stdout.strip() == str(want), env
    assert (tmp_path / "xdg" / "yvtof").is_dir()
    assert not (tmp_path / "mine").exists()  # the user's folder is the user's business
    # An epc camera's engine files land there, none where the program stands.
    code = """
        import yvtof
        yvtof.vcam.plug("YV-E1-660,distance=1.2")
        with yvtof.open() as cam, cam.capture(frames=1) as cap:
            next(cap).distance()
    """
    here = tmp_path / "here"
    here.mkdir()
    r = run_python(code, here, XDG_CACHE_HOME=str(tmp_path / "xdg"))
    assert r.returncode == 0, r.stderr
    assert list(here.iterdir()) == []
    assert "config.txt" in os.listdir(tmp_path / "xdg" / "yvtof")
    # A cache that cannot be made leaves the library's default (the current folder).
    (tmp_path / "file").write_text("")
    r = run_python(show, tmp_path, XDG_CACHE_HOME=str(tmp_path / "file"))
    assert (r.returncode, r.stdout.strip()) == (0, "None"), r.stderr
