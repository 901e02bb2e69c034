"""Builds the quess.speedups.speedups extension with setuptools.

The package metadata is in pyproject.toml.  OpenSSL 3's libcrypto is found in
the compiler's default paths.
"""

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext


class BuildExt(build_ext):
    # Flags of the interpreter's own C build that do not apply to C++.
    C_ONLY_FLAGS = ("-Wstrict-prototypes",)

    def build_extensions(self):
        for flag in self.C_ONLY_FLAGS:
            while flag in self.compiler.compiler_so:
                self.compiler.compiler_so.remove(flag)
        super().build_extensions()


setup(
    packages=["quess", "quess.speedups"],
    # The type stubs of the extension module and the mark that the package is typed.
    package_data={"quess": ["py.typed"], "quess.speedups": ["speedups.pyi"]},
    ext_modules=[
        Extension(
            "quess.speedups.speedups",
            sources=["src/speedups.cpp"],
            libraries=["crypto"],
            language="c++",
            extra_compile_args=[
                "-std=c++20",
                "-fvisibility=hidden",
                "-fvisibility-inlines-hidden",
                "-Wall",
                "-Wextra",
            ],
            # What ships carries no debug information.
            extra_link_args=["-s"],
        )
    ],
    cmdclass={"build_ext": BuildExt},
)
