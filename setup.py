"""Builds the Python package yvtof with CMake: the library and the module, bundled together.

pip install --no-build-isolation . runs it. The compiled module _yvtof and the library it
links (libyvtof.so.2, found beside it through the module's $ORIGIN run path) go into the
package; the build record _build.py names the interpreter they were built for. CMake options
can be added through YVTOF_CMAKE_ARGS (e.g. "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache").
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def project_version() -> str:
    text = (ROOT / "CMakeLists.txt").read_text()
    m = re.search(r"project\(yvtof VERSION ([0-9.]+)", text)
    if not m:
        raise RuntimeError("no project version in CMakeLists.txt")
    return m.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        tree = Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(tree), "-DCMAKE_BUILD_TYPE=Release",
            "-DYVTOF_SANITIZE=none", "-DYVTOF_BUILD_TESTS=OFF", "-DYVTOF_BUILD_BENCH=OFF",
            "-DYVTOF_BUILD_TOOLS=OFF", "-DYVTOF_PYTHON_BUNDLE=ON",
            "-DPython3_EXECUTABLE=" + sys.executable,
        ] + shlex.split(os.environ.get("YVTOF_CMAKE_ARGS", ""))
        subprocess.run(configure, check=True)
        jobs = str(os.cpu_count() or 2)
        subprocess.run(["cmake", "--build", str(tree), "--target", "yvtof_python", "-j", jobs],
                       check=True)
        built = tree / "python" / "yvtof"
        module = next(built.glob("_yvtof*.so"))
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(module, target)
        shutil.copyfile(built / "_build.py", target.parent / "_build.py")
        # The library under its soname, the name the module asks the loader for.
        library = (tree / "src" / "libyvtof.so.2").resolve()
        shutil.copyfile(library, target.parent / "libyvtof.so.2")


setup(
    version=project_version(),
    ext_modules=[Extension("yvtof._yvtof", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
