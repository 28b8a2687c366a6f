"""Builds the extension modules with CMake into the wheel's tree (velmo/framework/*.so, velmo/*.so)."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


class CMakeTree(Extension):
    def __init__(self):
        super().__init__("velmo._cmake_tree", sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        out = Path(self.build_lib).resolve()
        build = Path(os.environ.get("VELMO_BUILD_DIR", ROOT / "build" / "pip")).resolve()
        args = [
            "cmake", "-S", str(ROOT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython_EXECUTABLE={sys.executable}",
            f"-DVELMO_OUTPUT_DIR={out}",
        ]
        if shutil.which("ninja"):
            args += ["-G", "Ninja"]
        subprocess.run(args, check=True)
        subprocess.run(["cmake", "--build", str(build), "--parallel", str(os.cpu_count() or 4)], check=True)

    def get_outputs(self):
        out = Path(self.build_lib)
        return [str(p) for p in out.glob("velmo/**/*.so")]


setup(ext_modules=[CMakeTree()], cmdclass={"build_ext": CMakeBuild})
