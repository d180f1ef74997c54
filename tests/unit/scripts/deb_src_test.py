"""The bootstrap's deb-src entries follow the machine's own apt sources."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(__file__), "../../../scripts/apt/deb_src.py")


def derive(files):
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "etc/apt/sources.list.d"))
        for name, text in files.items():
            with open(os.path.join(root, "etc/apt", name), "w") as f:
                f.write(text)
        return subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)


class DebSrcTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("one-line entries keep their mirror, suites and key",
             {"sources.list": "# comment\ndeb [arch=amd64 signed-by=/k.gpg] http://mirror.example/debian bookworm main contrib\n"
                              "deb http://mirror.example/debian-security bookworm-security main\n"
                              "deb-src http://ignored.example/debian bookworm main\n"},
             "Types: deb-src\nURIs: http://mirror.example/debian\nSuites: bookworm\nComponents: main contrib\nSigned-By: /k.gpg\n\n"
             "Types: deb-src\nURIs: http://mirror.example/debian-security\nSuites: bookworm-security\nComponents: main\n"),
            ("deb822 stanzas; other releases, disabled files and our own file are skipped",
             {"sources.list.d/debian.sources": "Types: deb\nURIs: http://m.example/d\nSuites: bookworm bookworm-updates trixie\n"
                                               "Components: main\nSigned-By: /usr/share/keyrings/k.gpg\n\n"
                                               "Types: deb\nURIs: http://other.example/x\nSuites: nodistro\nComponents: main\n\n"
                                               "Enabled: no\nTypes: deb\nURIs: http://off.example/d\nSuites: bookworm\nComponents: main\n",
              "sources.list.d/vardel-src.sources": "Types: deb-src\nURIs: http://stale.example/d\nSuites: bookworm\nComponents: main\n",
              "sources.list.d/old.list.disabled": "deb http://disabled.example/d bookworm main\n"},
             "Types: deb-src\nURIs: http://m.example/d\nSuites: bookworm bookworm-updates\nComponents: main\n"
             "Signed-By: /usr/share/keyrings/k.gpg\n"),
        ]
        for name, files, want in cases:
            with self.subTest(name):
                out = derive(files)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertEqual(out.stdout, want)

    def test_no_bookworm_source_is_an_error(self):
        out = derive({"sources.list": "deb http://m.example/d trixie main\n"})
        self.assertNotEqual(out.returncode, 0)
        self.assertIn("no apt source for bookworm", out.stderr)


if __name__ == "__main__":
    unittest.main()
