#!/usr/bin/env python3
"""The Windows release under Wine: package.sh makes the release folder
(stripped exe with its debug file, the MSI, SHA256SUMS) and refuses an
archive that is not the vendor's; then, in a private copy of the Wine
prefix, an older package is installed and replaced by the new one (major
upgrade), which carries a test Wintun archive of ours; the driver step finds
that archive beside the installed program with no network; the installed
(stripped) program starts and shows its window; a silent removal takes away
the program, its shortcut, its entry, the driver folder under ProgramData
and the scheduled task, and keeps the user's profile file, which only a
removal with PURGE=1 takes too. Every wait is bounded; every process is
ended by PID and the prefix's wineserver with -k.
"""
import argparse
import hashlib
import io
import os
import re
import subprocess
import sys
import tempfile
import traceback
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gui"))
from gui_test import Failure, Session, check, wait_for  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
RELEASE = os.path.join(ROOT, "windows", "release")
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"


def version():
    with open(os.path.join(ROOT, "VERSION")) as f:
        return f.readline().strip()


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def run(cmd, timeout=300, env=None, ok=True):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env)
    if ok:
        check(r.returncode == 0, "%s: exit %d\n%s%s" % (" ".join(cmd), r.returncode, r.stdout, r.stderr))
    return r


def msi_property(msi, name):
    out = run(["msiinfo", "export", msi, "Property"]).stdout
    for line in out.splitlines():
        fields = line.split("\t")
        if len(fields) == 2 and fields[0] == name:
            return fields[1]
    raise Failure("%s has no property %s" % (msi, name))


def test_archive(path):
    """An archive of ours in the vendor's layout; the driver step trusts it
    only by the digest the test hands it."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("wintun/bin/amd64/wintun.dll", b"MZ not a real library " * 64)
        z.writestr("wintun/LICENSE.txt", "test licence\n")
    with open(path, "wb") as f:
        f.write(buf.getvalue())
    return sha256(path)


class Machine:
    """The Wine prefix as a Windows machine: its folders and registry."""

    def __init__(self, s):
        self.s = s
        self.c = os.path.join(s.prefix, "drive_c")

    def wine(self, *args, timeout=300, ok=True):
        return run(["wine"] + list(args), timeout=timeout, env=self.s.env, ok=ok)

    def msiexec(self, *args):
        self.wine("msiexec", *args, timeout=600)
        subprocess.run(["wineserver", "-w"], env=self.s.env, timeout=300)

    def path(self, *parts):
        return os.path.join(self.c, *parts)

    def program(self, *parts):
        return self.path("Program Files", "Vardel", *parts)

    def shortcut(self):
        # Windows puts a per-machine package's shortcut in the common Start
        # menu; Wine's msi puts it in the installing user's.
        bases = ["ProgramData/Microsoft/Windows/Start Menu/Programs"]
        bases += ["users/%s/AppData/Roaming/Microsoft/Windows/Start Menu/Programs" % u
                  for u in os.listdir(self.path("users"))]
        for base in bases:
            p = self.path(base, "Vardel.lnk")
            if os.path.exists(p):
                return p
        return None

    def local_app_data(self, *parts):
        users = [u for u in os.listdir(self.path("users")) if u not in ("Public",)]
        for u in users:
            base = self.path("users", u, "AppData", "Local")
            if os.path.isdir(base):
                return os.path.join(base, *parts)
        raise Failure("no user profile in the prefix")

    def entries(self):
        """Product codes of the uninstall entries named Vardel."""
        r = self.wine("reg", "query", UNINSTALL_KEY, "/s", ok=False)
        codes, current = [], None
        for line in r.stdout.splitlines():
            if line.startswith("HKEY_"):
                current = line.rsplit("\\", 1)[-1].strip()
            elif re.match(r"\s+DisplayName\s+REG_SZ\s+Vardel\s*$", line):
                codes.append(current)
        return codes

    def entry_value(self, code, name):
        r = self.wine("reg", "query", UNINSTALL_KEY + "\\" + code, "/v", name, ok=False)
        m = re.search(r"%s\s+REG_\w+\s+(.*)" % name, r.stdout)
        return m.group(1).strip() if m else None

    def task_exists(self):
        # Wine's schtasks has no /query; its task scheduler keeps one file per task.
        return os.path.exists(self.path("windows", "system32", "tasks", "Vardel"))

    def make_task(self, tmp):
        xml = os.path.join(tmp, "task.xml")
        with open(xml, "w", encoding="utf-16") as f:
            f.write('<?xml version="1.0" encoding="UTF-16"?>\n'
                    '<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">'
                    '<Triggers><LogonTrigger><Enabled>true</Enabled></LogonTrigger></Triggers>'
                    '<Principals><Principal id="Author"><RunLevel>HighestAvailable</RunLevel></Principal>'
                    '</Principals><Actions Context="Author"><Exec>'
                    '<Command>"C:\\Program Files\\Vardel\\Vardel.exe"</Command><Arguments>--autostart</Arguments>'
                    '</Exec></Actions></Task>')
        self.wine("schtasks", "/create", "/tn", "Vardel", "/xml", "Z:" + xml.replace("/", "\\"), "/f")
        check(self.task_exists(), "the test's scheduled task was not made")


def check_release_folder(out, build):
    msi = "Vardel-%s-amd64.msi" % version()
    for name in ("Vardel.exe", "Vardel.exe.debug", msi, "SHA256SUMS"):
        check(os.path.isfile(os.path.join(out, name)), "release folder lacks " + name)
    r = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=out, capture_output=True, text=True, timeout=120)
    check(r.returncode == 0, "SHA256SUMS does not match: %s" % r.stdout)
    sections = run(["x86_64-w64-mingw32-objdump", "-h", os.path.join(out, "Vardel.exe")]).stdout
    check(".debug_" not in sections and ".gnu_debuglink" in sections, "Vardel.exe is not stripped and linked")
    check(os.path.getsize(os.path.join(out, "Vardel.exe")) < os.path.getsize(os.path.join(build, "Vardel.exe")),
          "the stripped exe is not smaller")
    check(msi_property(os.path.join(out, msi), "ProductVersion") == version(), "MSI ProductVersion")
    return os.path.join(out, msi)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the windows preset's build folder")
    parser.add_argument("--driver-beside", required=True, help="driver_beside.exe")
    parser.add_argument("--out", required=True)
    parser.add_argument("--prefix-template", required=True)
    args = parser.parse_args()
    args.exe = None
    os.makedirs(args.out, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix="vardel-release-")
    exe = os.path.join(args.build, "windows", "app", "Vardel.exe")
    icon = os.path.join(args.build, "windows", "app", "vardel.ico")

    # The release folder, and a refusal of an archive that is not the vendor's.
    release = os.path.join(tmp, "release")
    env = {k: v for k, v in os.environ.items() if not k.startswith("VARDEL_")}
    run(["bash", os.path.join(RELEASE, "package.sh"), args.build, release], env=env, timeout=600)
    new_msi = check_release_folder(release, os.path.dirname(exe))
    archive = os.path.join(tmp, "wintun-test.zip")
    digest = test_archive(archive)
    r = run(["bash", os.path.join(RELEASE, "package.sh"), args.build, os.path.join(tmp, "refused")],
            env=dict(env, VARDEL_WINTUN_ZIP=archive), ok=False, timeout=600)
    check(r.returncode != 0 and "is not wintun-0.14.1.zip" in r.stderr, "a foreign archive was packaged: %r" % r.stderr)
    print("release folder: ok; a foreign archive is refused")

    # Version N (a lower version, a different file) and N+1 with the archive.
    old_exe = os.path.join(tmp, "old", "Vardel.exe")
    os.makedirs(os.path.dirname(old_exe))
    with open(exe, "rb") as f, open(old_exe, "wb") as g:
        g.write(f.read() + b"older build")
    old_msi = os.path.join(tmp, "Vardel-0.0.9-amd64.msi")
    run(["bash", os.path.join(RELEASE, "make_msi.sh"), "0.0.9", old_exe, icon, old_msi])
    new_msi = os.path.join(tmp, os.path.basename(new_msi))
    run(["bash", os.path.join(RELEASE, "make_msi.sh"), version(), os.path.join(release, "Vardel.exe"), icon, new_msi,
         archive])

    s = Session(args)
    status = 1
    try:
        s.start()
        m = Machine(s)
        m.msiexec("/i", "Z:" + old_msi.replace("/", "\\"), "/qn")
        check(sha256(m.program("Vardel.exe")) == sha256(old_exe), "version N is not installed")
        check(len(m.entries()) == 1, "entries after installing N: %r" % m.entries())

        m.msiexec("/i", "Z:" + new_msi.replace("/", "\\"), "/qn")
        codes = m.entries()
        check(len(codes) == 1, "entries after the upgrade: %r" % codes)
        check(m.entry_value(codes[0], "DisplayVersion") == version(), "DisplayVersion after the upgrade")
        check(m.entry_value(codes[0], "Publisher") == "Vardel", "Publisher")
        check(sha256(m.program("Vardel.exe")) == sha256(os.path.join(release, "Vardel.exe")),
              "the upgrade did not bring the new files")
        check(sha256(m.program("wintun-0.14.1.zip")) == digest, "the archive is not beside Vardel.exe")
        check(m.shortcut(), "no Start-menu shortcut")
        print("install and upgrade: ok (one entry, version %s, new files, shortcut)" % version())

        # The driver step, as the installed program runs it, finds the archive
        # beside the program; no URL is given, so nothing else could serve.
        data = os.path.join(tmp, "driver-data")
        os.makedirs(data)
        r = m.wine(args.driver_beside, r"C:\Program Files\Vardel", digest, "Z:" + data.replace("/", "\\"), ok=False)
        check(r.returncode == 0, "driver step beside the installed program: %s%s" % (r.stdout, r.stderr))
        print("driver step: the archive beside the installed program serves, no network")

        # The installed, stripped program starts and shows its window.
        p = subprocess.Popen(["wine", m.program("Vardel.exe")], env=s.env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        s.procs.append(p)
        wid = s.window("Vardel · " + version(), timeout=120)
        s.screenshot("installed-main")
        s.key(wid, "alt+F4")
        wait_for("the installed program to end", lambda: p.poll() is not None, 60)
        print("the installed program starts: ok (screenshot installed-main.png)")

        # What the program made outside its folder, and the user's profile file.
        driver = m.path("ProgramData", "Vardel", "driver-0.14.1-amd64")
        os.makedirs(driver, exist_ok=True)
        for name in ("wintun.dll", "LICENSE.txt", "wintun.zip"):
            with open(os.path.join(driver, name), "wb") as f:
                f.write(b"x")
        profiles = m.local_app_data("Vardel", "profiles.dat")
        os.makedirs(os.path.dirname(profiles), exist_ok=True)
        with open(profiles, "wb") as f:
            f.write(b"protected")
        m.make_task(tmp)

        m.msiexec("/x", codes[0], "/qn")
        check(not os.path.exists(m.program()), "the program folder stays")
        check(not m.shortcut(), "the shortcut stays")
        check(not m.entries(), "the uninstall entry stays")
        check(not os.path.exists(m.path("ProgramData", "Vardel")), "the driver folder stays")
        check(not m.task_exists(), "the scheduled task stays")
        check(os.path.exists(profiles), "the profile file went without PURGE")
        print("removal: ok (folder, shortcut, entry, driver folder, task gone; profile file kept)")

        m.msiexec("/i", "Z:" + new_msi.replace("/", "\\"), "/qn")
        codes = m.entries()
        m.msiexec("/x", codes[0], "/qn", "PURGE=1")
        check(not m.entries() and not os.path.exists(m.program()), "the second removal left the program")
        check(not os.path.exists(profiles) and not os.path.exists(os.path.dirname(profiles)),
              "PURGE=1 kept the profile file")
        print("removal with PURGE=1: ok (profile file and data folder gone)")
        status = 0
    except Failure as e:
        print("FAIL:", e)
    except Exception:
        traceback.print_exc()
    finally:
        s.stop()
        subprocess.run(["rm", "-rf", tmp], timeout=120)
    return status


if __name__ == "__main__":
    sys.exit(main())
