"""PEP 517 build backend: setuptools, plus a wheel packer of its own.

setuptools before 70.1 needs the separate ``wheel`` distribution to make
wheels.  Where it is installed this backend is plain ``setuptools.build_meta``.
Where it is not (an interpreter with setuptools only, and no package index to
fetch ``wheel`` from), setuptools still compiles the extension and writes the
metadata, and this module packs the result into a wheel itself.
"""

import base64
import csv
import hashlib
import io
import os
import re
import subprocess
import sys
import sysconfig
import tempfile
import zipfile

from setuptools import build_meta as _setuptools
from setuptools.build_meta import build_sdist, get_requires_for_build_sdist  # noqa: F401

try:
    import wheel  # noqa: F401
except ImportError:
    _HAVE_WHEEL = False
else:
    _HAVE_WHEEL = True


if _HAVE_WHEEL:
    from setuptools.build_meta import (  # noqa: F401
        build_wheel,
        get_requires_for_build_wheel,
        prepare_metadata_for_build_wheel,
    )
else:

    def get_requires_for_build_wheel(config_settings=None):
        return []

    def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
        with tempfile.TemporaryDirectory() as work:
            lib = os.path.join(work, "lib")
            # One run, so that the build reuses this egg_info rather than
            # writing another into the source tree.
            _setup_py("egg_info", "--egg-base", work,
                      "build", "--build-base", os.path.join(work, "build"), "--build-lib", lib)
            (egg_info,) = [name for name in os.listdir(work) if name.endswith(".egg-info")]
            return _pack_wheel(wheel_directory, lib, os.path.join(work, egg_info))


def _setup_py(*args):
    subprocess.run([sys.executable, "setup.py", *args], check=True, stdout=sys.stderr)


def _tag():
    python = "cp%d%d" % sys.version_info[:2]
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    return "%s-%s-%s" % (python, python, platform)


def _record_hash(data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return "sha256=" + digest.decode("ascii")


def _pack_wheel(wheel_directory, lib, egg_info):
    with open(os.path.join(egg_info, "PKG-INFO"), encoding="utf-8") as stream:
        metadata = stream.read()
    fields = dict(re.findall(r"^(Name|Version): (.*)$", metadata, re.MULTILINE))
    distribution = re.sub(r"[-_.]+", "_", fields["Name"]).lower()
    version = fields["Version"]
    dist_info = "%s-%s.dist-info" % (distribution, version)
    tag = _tag()

    files = {}
    for root, _, names in os.walk(lib):
        for name in sorted(names):
            path = os.path.join(root, name)
            with open(path, "rb") as stream:
                files[os.path.relpath(path, lib).replace(os.sep, "/")] = stream.read()
    files[dist_info + "/METADATA"] = metadata.encode("utf-8")
    # As the wheel distribution's packer does: the top-level packages too.
    with open(os.path.join(egg_info, "top_level.txt"), "rb") as stream:
        files[dist_info + "/top_level.txt"] = stream.read()
    files[dist_info + "/WHEEL"] = (
        "Wheel-Version: 1.0\nGenerator: quess-speedups backend\nRoot-Is-Purelib: false\nTag: %s\n" % tag
    ).encode("ascii")

    record = io.StringIO()
    writer = csv.writer(record, lineterminator="\n")
    for name, data in files.items():
        writer.writerow([name, _record_hash(data), len(data)])
    writer.writerow([dist_info + "/RECORD", "", ""])
    files[dist_info + "/RECORD"] = record.getvalue().encode("utf-8")

    wheel_name = "%s-%s-%s.whl" % (distribution, version, tag)
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in files.items():
            archive.writestr(name, data)
    return wheel_name
