"""Every block of README.md and docs/*.md that a reader would copy runs as
it stands. A block is marked with its kind in an HTML comment before its
fence:

    <!-- block: KIND[, user][, needs: log|store][, name: NAME][, expect: TEXT] -->

KIND is plain (runs as it is), root (needs root), installs (installs
packages or needs the network) or windows (needs a real Windows). The plain
and root blocks run here, each in a fresh clone of the tree (the committed
HEAD) with a scratch home and network namespace of its own, the build's
programs first on PATH as the package puts them in /usr/bin: a block marked
`user` as an ordinary user (an id that no account holds), the others as
root. `needs` prepares that user's log keys and a log of pellomar (log), or
a certificate in the user's store (store). A block with `expect` must print
TEXT. The others, and the blocks below that run elsewhere, are skipped by
name. Nothing that installs packages or changes the machine runs."""

import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import certs
import harness as h
from ordinary_user import free_id

PAGES = [os.path.join(h.REPO, "README.md")] + sorted(glob.glob(os.path.join(h.REPO, "docs", "*.md")))
KINDS = ("plain", "root", "installs", "windows")
RUN_ELSEWHERE = {
    "test-command": "the test command runs this test",
    "build-deb": "the test command's package stage (scripts/packages.sh) builds and checks the package",
    "build-msi": "the test command's package stage (scripts/packages.sh) builds and checks the installer",
    "try-wine-session": "needs the Windows build and a person at the keys; the Windows end-to-end suites drive this session",
    "try-wine-demo": "needs the Windows build, which the test command's Windows stage makes and runs this demo's session on",
}
SKIPPED_KINDS = {"installs": "installs packages or needs the network", "windows": "needs a real Windows"}
MARK = re.compile(r"^\s*<!-- block: (.*?) -->\s*$")
FENCE = re.compile(r"^(\s*)```(\S*)\s*$")
STANDARD_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


class Block:
    def __init__(self, page, line, mark, language, text):
        self.page, self.line, self.language, self.text = page, line, language, text
        fields = [f.strip() for f in mark.split(",")]
        self.kind = fields[0]
        self.user = "user" in fields[1:]
        options = dict(f.split(": ", 1) for f in fields[1:] if ": " in f)
        self.name = options.get("name", "")
        self.needs = options.get("needs")
        self.expect = options.get("expect")

    def where(self):
        return "%s:%d" % (os.path.relpath(self.page, h.REPO), self.line)


def read_blocks(page):
    """The marked blocks of a page, and the fences of shell code without a mark."""
    blocks, unmarked = [], []
    with open(page, encoding="utf-8") as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        fence = FENCE.match(lines[i])
        if fence:
            end = next(j for j in range(i + 1, len(lines)) if lines[j].strip() == "```")
            indent = len(fence.group(1))
            text = "\n".join(line[indent:] for line in lines[i + 1:end]) + "\n"
            previous = next((lines[j] for j in range(i - 1, -1, -1) if lines[j].strip()), "")
            mark = MARK.match(previous)
            if mark:
                blocks.append(Block(page, i + 1, mark.group(1), fence.group(2), text))
            elif fence.group(2) not in ("text", "mermaid"):
                unmarked.append("%s:%d" % (os.path.relpath(page, h.REPO), i + 1))
            i = end
        i += 1
    return blocks, unmarked


def all_blocks():
    blocks, unmarked = [], []
    for page in PAGES:
        b, u = read_blocks(page)
        blocks += b
        unmarked += u
    return blocks, unmarked


class Marks(unittest.TestCase):
    def test_every_shell_block_is_marked_with_a_kind_and_a_name(self):
        blocks, unmarked = all_blocks()
        self.assertEqual(unmarked, [], "fences without a `<!-- block: ... -->` mark")
        for b in blocks:
            self.assertIn(b.kind, KINDS, b.where())
            self.assertRegex(b.name, r"^[a-z0-9-]+$", b.where())
        names = [(b.page, b.name) for b in blocks]
        self.assertEqual(sorted(set(names)), sorted(names), "block names repeat on a page")
        self.assertLessEqual(set(RUN_ELSEWHERE), {name for _, name in names})


@unittest.skipIf(h.WINDOWS, "the blocks are the Linux build's")
class Blocks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="pm-blocks-")
        os.chmod(cls.work, 0o755)
        cls.bin = os.path.join(cls.work, "bin")
        os.makedirs(cls.bin)
        for program in (h.PROGRAM, h.LOGREAD, certs.CERTS_TOOL):
            shutil.copy2(program, cls.bin)
        cls.uid = free_id() if os.geteuid() == 0 else os.geteuid()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def run_block(self, block):
        if block.name in RUN_ELSEWHERE:
            self.skipTest("%s: %s" % (block.name, RUN_ELSEWHERE[block.name]))
        if block.kind in SKIPPED_KINDS:
            self.skipTest("%s: %s" % (block.name, SKIPPED_KINDS[block.kind]))
        if os.geteuid() != 0:
            self.skipTest("%s: runs as root, or as an ordinary user that root makes" % block.name)
        place = tempfile.mkdtemp(prefix=block.name + "-", dir=self.work)
        os.chmod(place, 0o755)
        self.addCleanup(h.kill_tagged, os.path.basename(place))
        clone, home = os.path.join(place, "clone"), os.path.join(place, "home")
        subprocess.run(["git", "clone", "--quiet", "--no-hardlinks", h.REPO, clone], check=True,
                       capture_output=True)
        os.makedirs(home, mode=0o700)
        run_dir = os.path.join(place, "run")
        os.makedirs(run_dir, mode=0o700)
        uid = self.uid if block.user else 0
        if uid:
            for folder in (clone, home, run_dir):
                subprocess.run(["chown", "-R", "%d:%d" % (uid, uid), folder], check=True)
        env = {"HOME": home, "USER": "pm-blocks", "LOGNAME": "pm-blocks", "LANG": "C.UTF-8",
               "XDG_RUNTIME_DIR": run_dir, "PELLOMAR_E2E_TAG": os.path.basename(place),
               "PATH": ":".join([self.bin, STANDARD_PATH, os.environ.get("PATH", "")]),
               # pyenv as a fresh install leaves it: no version selected.
               "PYENV_VERSION": "system"}
        for name in ("PYENV_ROOT", "PELLOMAR_JOBS"):
            if name in os.environ:
                env[name] = os.environ[name]
        shell = ["bash", "-e", "-o", "pipefail", "-c"] if block.language == "bash" else ["sh", "-e", "-c"]

        def command(argv):
            user = ["setpriv", "--reuid", str(uid), "--regid", str(uid), "--clear-groups", "--"] if uid else []
            return ["unshare", "--net", "--", "/bin/sh", "-c", 'ip link set lo up && exec "$0" "$@"'] + user + argv

        def run(script, timeout):
            return subprocess.run(command(shell + [script]), env=env, cwd=clone, stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=timeout)

        if block.needs:
            ready = run(self.fixture(block.needs, place), 60)
            self.assertEqual(ready.returncode, 0, "needs %s: %s%s" % (block.needs, ready.stdout, ready.stderr))
        r = run(block.text, 1200)
        said = "%s (%s), status %d\n--- stdout\n%s\n--- stderr\n%s" % (block.name, block.where(), r.returncode,
                                                                      r.stdout[-4000:], r.stderr[-4000:])
        self.assertEqual(r.returncode, 0, said)
        if block.expect:
            self.assertIn(block.expect, r.stdout, said)

    def fixture(self, needs, place):
        """The script that makes what a block needs, run as its user."""
        if needs == "log":
            # A configuration whose library does not load: pellomar logs its start and ends.
            return ("mkdir -p -m 700 ~/.config/pellomar ~/.local/state/pellomar/log && "
                    "pellomar-logread --new-keys ~/.config/pellomar/pellomar.logkeys && "
                    "echo altscard=/nonexistent/libpcsclite.so.1 > ~/.config/pellomar/pellomar.conf && "
                    "pellomar </dev/null >/dev/null 2>&1; ls ~/.local/state/pellomar/log/*.log.bin")
        if needs == "store":
            cert = os.path.join(place, "cert.der")
            with open(cert, "wb") as f:
                f.write(certs.make_cert("Block Test"))
            os.chmod(cert, 0o644)
            return "pellomar-certs import %s --provider 'Some CSP' --container c1" % cert
        raise AssertionError("unknown need %r" % needs)


def _add_tests():
    blocks, _ = all_blocks()
    for b in blocks:
        page = os.path.splitext(os.path.basename(b.page))[0].replace("-", "_").lower()
        name = "test_%s_%s" % (page, b.name.replace("-", "_"))
        setattr(Blocks, name, lambda self, b=b: self.run_block(b))


_add_tests()

if __name__ == "__main__":
    unittest.main()
