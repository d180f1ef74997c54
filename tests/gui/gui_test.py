#!/usr/bin/env python3
"""Drives Vardel-test.exe under Wine on a private Xvfb display and a private
Wine prefix: screenshots of the main window at 96 and 144 DPI with pixel
checks at points of its layout, the add-profile window with its error boxes
and keys, selecting and deleting, the log window and its copy, F5 and Esc,
a second copy, closing during a run, and a run whose end step arrives behind
200 queued reports; the settings window and its switches saved and read
back, the start at logon through a fake schtasks.exe, the notification
icon's and its menu's messages, minimising to the icon and the start at
logon's hidden start. Every wait is bounded; every process it starts is ended
by PID (and the prefix's wineserver with -k) on every way out.
"""
import argparse
import ctypes
import glob
import os
import shutil
import signal
import subprocess
import sys
import re
import tempfile
import time
import traceback
import xml.etree.ElementTree as ET

BACKGROUND = (11, 24, 31)
PANEL = (20, 43, 50)
ACCENT = (39, 210, 190)
MUTED = (139, 172, 180)
RING = (16, 58, 63)

MAIN_TITLE = "Vardel · 0.1.1"
ADD_TITLE = "Добавить прокси"
LOG_TITLE = "Журнал подключения"
SETTINGS_TITLE = "Настройки"
# The main window's messages, as the notification icon and its menu send them.
WM_COMMAND, WM_SYSCOMMAND, SC_MINIMIZE = 0x0111, 0x0112, 0xF020
TRAY_MESSAGE, WM_LBUTTONUP = 0x8002, 0x0202
TRAY_TOGGLE, TRAY_SHOW, TRAY_EXIT, TRAY_PROFILE = 1001, 1002, 1003, 1100
# The settings window's switches: check box identifiers, in the window's order.
SWITCHES = {"allow_lan": 401, "minimize_to_tray": 402, "start_at_logon": 403, "connect_at_start": 404}
PEER = "tcp://192.0.2.1:7001"
STILL_UNELEVATED = ("Для виртуального адаптера нужны права администратора: Windows запустила Vardel без них. "
                    "Войдите как администратор или включите контроль учётных записей (UAC).")


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(what, predicate, timeout=20.0, interval=0.1):
    """Polls `predicate` until it returns something true, at most `timeout` s."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(interval)


def unescape(text):
    """A string as Wine's debugstr_w prints it."""
    simple = {"n": "\n", "r": "\r", "t": "\t", "\\": "\\", '"': '"'}
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            nxt = text[i + 1]
            if nxt in simple:
                out.append(simple[nxt])
                i += 2
                continue
            if re.fullmatch(r"[0-9a-fA-F]{4}", text[i + 1:i + 5]):
                out.append(chr(int(text[i + 1:i + 5], 16)))
                i += 5
                continue
        out.append(c)
        i += 1
    return "".join(out)


def scaled(v, scale):
    return int(v * scale + 0.5)


class Image:
    def __init__(self, path):
        out = subprocess.run(["convert", path, "-depth", "8", "ppm:-"], check=True, capture_output=True,
                             timeout=60).stdout
        # P6 header: magic, width, height, maxval, each followed by white space.
        fields, pos = [], 0
        while len(fields) < 4:
            while out[pos:pos + 1].isspace():
                pos += 1
            start = pos
            while not out[pos:pos + 1].isspace():
                pos += 1
            fields.append(out[start:pos])
        self.width, self.height = int(fields[1]), int(fields[2])
        self.data = out[pos + 1:]

    def at(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.data[i:i + 3])


def near(a, b, tolerance=6):
    return all(abs(p - q) <= tolerance for p, q in zip(a, b))


class _CursorImage(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short), ("width", ctypes.c_ushort),
                ("height", ctypes.c_ushort), ("xhot", ctypes.c_ushort), ("yhot", ctypes.c_ushort),
                ("serial", ctypes.c_ulong), ("pixels", ctypes.POINTER(ctypes.c_ulong)),
                ("atom", ctypes.c_ulong), ("name", ctypes.c_char_p)]


def cursor_image(display):
    """The pointer's image on the X display as XFixes gives it: size, hot
    spot and pixels."""
    x11 = ctypes.CDLL("libX11.so.6")
    xfixes = ctypes.CDLL("libXfixes.so.3")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x11.XFree.argtypes = [ctypes.c_void_p]
    xfixes.XFixesQueryExtension.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                            ctypes.POINTER(ctypes.c_int)]
    xfixes.XFixesGetCursorImage.restype = ctypes.POINTER(_CursorImage)
    xfixes.XFixesGetCursorImage.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display.encode())
    check(dpy, "cannot open display " + display)
    try:
        event, error = ctypes.c_int(), ctypes.c_int()
        check(xfixes.XFixesQueryExtension(dpy, ctypes.byref(event), ctypes.byref(error)), "no XFixes")
        image = xfixes.XFixesGetCursorImage(dpy)
        check(image, "no cursor image")
        c = image.contents
        shape = (c.width, c.height, c.xhot, c.yhot, tuple(c.pixels[i] for i in range(c.width * c.height)))
        x11.XFree(image)
        return shape
    finally:
        x11.XCloseDisplay(dpy)


class Session:
    """One display, one Wine prefix, and the processes started on them."""

    def __init__(self, args):
        self.args = args
        self.out = args.out
        self.tmp = tempfile.mkdtemp(prefix="vardel-gui-")
        self.procs = []
        self.xvfb = None
        self.env = None
        self.shots = 0

    # ---- set-up and tear-down ----

    def start(self):
        display = self.free_display()
        self.xvfb = subprocess.Popen(["Xvfb", ":%d" % display, "-screen", "0", "1600x1200x24", "-nolisten", "tcp"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("Xvfb", lambda: os.path.exists("/tmp/.X11-unix/X%d" % display) or self.xvfb.poll() is not None)
        check(self.xvfb.poll() is None, "Xvfb did not start")
        prefix = os.path.join(self.tmp, "prefix")
        subprocess.run(["cp", "-a", "--reflink=auto", self.args.prefix_template, prefix], check=True, timeout=300)
        self.env = dict(os.environ, DISPLAY=":%d" % display, WINEPREFIX=prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.prefix = prefix

    @staticmethod
    def free_display():
        for n in range(90, 190):
            if not os.path.exists("/tmp/.X%d-lock" % n) and not os.path.exists("/tmp/.X11-unix/X%d" % n):
                return n
        raise Failure("no free X display number")

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
        if self.env:
            subprocess.run(["wineserver", "-k"], env=self.env, timeout=60, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        for p in self.procs:
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pass
        if self.xvfb and self.xvfb.poll() is None:
            self.xvfb.send_signal(signal.SIGTERM)
            try:
                self.xvfb.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.xvfb.kill()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def set_dpi(self, dpi):
        """LogPixels for the prefix; Wine reads it when its server starts."""
        self.wineserver_down()
        for key in (r"HKCU\Control Panel\Desktop", r"HKCC\Software\Fonts"):
            subprocess.run(["wine", "reg", "add", key, "/v", "LogPixels", "/t", "REG_DWORD", "/d", str(dpi), "/f"],
                           env=self.env, timeout=120, check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        self.wineserver_down()

    def wineserver_down(self):
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=120)

    # ---- processes and windows ----

    def launch(self, *args, **env):
        # Wine's msgbox channel traces the text of every message box: that is
        # how the test reads them.
        log = open(os.path.join(self.tmp, "wine-%d.log" % len(self.procs)), "w")
        p = subprocess.Popen(["wine", self.args.exe] + list(args), env=dict(self.env, WINEDEBUG="-all,+msgbox", **env),
                             stdout=subprocess.DEVNULL, stderr=log)
        log.close()
        self.procs.append(p)
        return p

    def power_resume(self):
        """The system's resume message to the main window, through our sender."""
        r = subprocess.run(["wine", self.args.power_resume], env=self.env, capture_output=True, text=True,
                           timeout=60)
        check(r.returncode == 0, "resume message: exit %d, %r %r" % (r.returncode, r.stdout, r.stderr))

    def probe(self, *args):
        """window_probe.exe's answer; None when it finds no such window."""
        r = subprocess.run(["wine", self.args.window_probe] + [str(a) for a in args], env=self.env,
                           capture_output=True, text=True, timeout=60)
        return r.stdout.strip() if r.returncode == 0 else None

    def post(self, message, wparam=0, lparam=0):
        check(self.probe("post", "Vardel.Main", message, wparam, lparam) is not None, "no main window to post to")

    def schtasks_runs(self):
        """The fake schtasks.exe's runs, each a list of its arguments."""
        found = glob.glob(os.path.join(self.prefix, "drive_c/users/*/AppData/Local/Temp/vardel-gui-schtasks/schtasks.log"))
        found += glob.glob(os.path.join(self.prefix, "drive_c/users/*/Temp/vardel-gui-schtasks/schtasks.log"))
        runs = []
        if found:
            with open(found[0], encoding="utf-8") as f:
                for line in f.read().splitlines():
                    if line == "run":
                        runs.append([])
                    elif runs:
                        runs[-1].append(line)
        return runs

    def schtasks_task(self):
        """The Command and Arguments of the last definition the fake schtasks.exe read."""
        found = glob.glob(os.path.join(self.prefix, "drive_c/users/*/AppData/Local/Temp/vardel-gui-schtasks/schtasks.xml"))
        found += glob.glob(os.path.join(self.prefix, "drive_c/users/*/Temp/vardel-gui-schtasks/schtasks.xml"))
        if not found:
            return None, None
        with open(found[0], "rb") as f:
            data = f.read()
        check(data[:2] == b"\xff\xfe", "the task definition is not UTF-16 LE with a byte order mark")
        ns = "{http://schemas.microsoft.com/windows/2004/02/mit/task}"
        root = ET.fromstring(data.decode("utf-16"))
        return root.findtext(ns + "Actions/" + ns + "Exec/" + ns + "Command"), \
            root.findtext(ns + "Actions/" + ns + "Exec/" + ns + "Arguments")

    def schtasks_mode(self, mode):
        folders = glob.glob(os.path.join(self.prefix, "drive_c/users/*/AppData/Local/Temp/vardel-gui-schtasks"))
        folders += glob.glob(os.path.join(self.prefix, "drive_c/users/*/Temp/vardel-gui-schtasks"))
        check(folders, "no fake schtasks folder")
        for folder in folders:
            with open(os.path.join(folder, "schtasks.mode"), "w") as f:
                f.write(mode)

    def box_texts(self):
        texts = []
        for path in sorted(glob.glob(os.path.join(self.tmp, "wine-*.log"))):
            with open(path, encoding="utf-8", errors="replace") as f:
                for m in re.finditer(r'MSGBOX_OnInit L"((?:[^"\\]|\\.)*)"', f.read()):
                    texts.append(unescape(m.group(1)))
        return texts

    def xdo(self, *args, timeout=30):
        r = subprocess.run(["xdotool"] + [str(a) for a in args], env=self.env, capture_output=True, text=True,
                           timeout=timeout)
        return r.stdout.strip()

    def windows(self, title):
        out = self.xdo("search", "--onlyvisible", "--name", "^%s$" % title)
        return [int(w) for w in out.split()] if out else []

    def window(self, title, timeout=30.0):
        return wait_for("window " + title, lambda: (self.windows(title) or [None])[0], timeout)

    def gone(self, title, timeout=20.0):
        wait_for("window %s to close" % title, lambda: not self.windows(title), timeout)

    TRAY_TITLE = "Wine System Tray"
    TRAY_PLACE = (1300, 1150)

    def tray_away(self):
        """Wine shows the notification area as a small window of its own at
        the top left, over the main window: it goes to the bottom right."""
        for wid in self.windows(self.TRAY_TITLE):
            if self.geometry(wid)[:2] != self.TRAY_PLACE:
                self.xdo("windowmove", "--sync", wid, *self.TRAY_PLACE)

    def click_tray_icon(self):
        """A real click on our icon, the first in Wine's notification area."""
        wid = self.window(self.TRAY_TITLE)
        x, y, w, h = self.geometry(wid)
        self.click(x + h // 2, y + h // 2)

    def geometry(self, wid):
        out = self.xdo("getwindowgeometry", "--shell", wid)
        values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def key(self, wid, *keys):
        self.xdo("windowactivate", "--sync", wid)
        self.xdo("windowfocus", "--sync", wid)
        for k in keys:
            self.xdo("key", "--clearmodifiers", k)

    def type(self, text):
        self.xdo("type", "--delay", "20", text)

    def cursor(self):
        return cursor_image(self.env["DISPLAY"])

    def move(self, x, y):
        self.xdo("mousemove", "--sync", x, y)

    def click(self, x, y, button=1):
        self.xdo("mousemove", "--sync", x, y)
        self.xdo("click", button)

    def screenshot(self, name):
        self.shots += 1
        path = os.path.join(self.out, name + ".png")
        subprocess.run(["import", "-window", "root", path], env=self.env, check=True, timeout=60)
        return Image(path)

    def clipboard(self):
        r = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=self.env, capture_output=True,
                           timeout=10)
        return r.stdout.decode("utf-8", "replace") if r.returncode == 0 else ""

    MARK = "vardel-clipboard-mark"

    def clear_clipboard(self):
        self.set_clipboard(self.MARK)

    def copied(self):
        text = self.clipboard()
        return text if text and text != self.MARK else None

    def set_clipboard(self, text):
        # xclip stays in the background to serve the selection; end it by PID later.
        p = subprocess.Popen(["xclip", "-i", "-selection", "clipboard", "-loops", "1"], stdin=subprocess.PIPE,
                             env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        p.stdin.write(text.encode("utf-8"))
        p.stdin.close()

    def offer_clipboard(self, text):
        """`text` on the clipboard for as many reads as come, once it is
        there: xclip in the foreground serves it until another owner takes
        the selection (ended by PID at the end otherwise)."""
        p = subprocess.Popen(["xclip", "-i", "-selection", "clipboard", "-quiet"], stdin=subprocess.PIPE,
                             env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        p.stdin.write(text.encode("utf-8"))
        p.stdin.close()
        wait_for("the clipboard to hold the text", lambda: self.clipboard() == text, 10)

    def runs_trace(self):
        found = glob.glob(os.path.join(self.prefix, "drive_c/users/*/AppData/Local/Temp/vardel-test-runs.txt"))
        found += glob.glob(os.path.join(self.prefix, "drive_c/users/*/Temp/vardel-test-runs.txt"))
        if not found:
            return []
        with open(found[0], encoding="utf-8") as f:
            return f.read().splitlines()


class MainWindow:
    """The main window on screen: its client area is found as the box of
    background-coloured pixels inside the X window, and must have the size
    of 460 × 660 design units at the scale."""

    def __init__(self, s, scale):
        self.s = s
        self.scale = scale
        # The first start in a fresh prefix brings up Wine's own services too.
        self.wid = s.window(MAIN_TITLE, timeout=120)
        s.tray_away()
        # The window may be mapped before its first paint.
        wait_for("the main window's first paint", self.locate, 20, interval=0.3)

    def locate(self):
        img = self.s.screenshot("locate")
        x0, y0, w, h = self.s.geometry(self.wid)
        xs, ys = [], []
        for y in range(max(y0, 0), min(y0 + h, img.height), 2):
            for x in range(max(x0, 0), min(x0 + w, img.width), 2):
                if img.at(x, y) == BACKGROUND:
                    xs.append(x)
                    ys.append(y)
        # Too few for the window: it is not painted yet, and what shows is
        # another window's pixels of the same colour.
        if len(xs) < 1000:
            return False
        # Step 2 sampling: refine the edges pixel by pixel.
        left, top = min(xs), min(ys)
        while left > 0 and img.at(left - 1, top + 40) == BACKGROUND:
            left -= 1
        while top > 0 and img.at(left + 10, top - 1) == BACKGROUND:
            top -= 1
        right, bottom = max(xs), max(ys)
        while right + 1 < img.width and img.at(right + 1, top + 40) == BACKGROUND:
            right += 1
        while bottom + 1 < img.height and img.at(left + 10, bottom + 1) == BACKGROUND:
            bottom += 1
        self.left, self.top = left, top
        self.width, self.height = right - left + 1, bottom - top + 1
        return True

    def point(self, x, y):
        """Screen position of a design-unit point of the client area."""
        return self.left + scaled(x, self.scale), self.top + scaled(y, self.scale)

    def pixel(self, img, x, y):
        return img.at(*self.point(x, y))

    def click(self, x, y):
        self.s.click(*self.point(x, y))

    def key(self, *keys):
        self.s.key(self.wid, *keys)

    def shot(self, name):
        return self.s.screenshot(name)

    def box_colours(self, img, x, y, w, h):
        x0, y0 = self.point(x, y)
        x1, y1 = self.point(x + w, y + h)
        return {img.at(px, py) for py in range(y0, y1) for px in range(x0, x1)}

    def text_colour(self, img, x, y, w, h):
        """The colour of the text drawn in a box: its pixel farthest from the background."""
        colours = self.box_colours(img, x, y, w, h)
        return max(colours, key=lambda c: sum(abs(p - q) for p, q in zip(c, BACKGROUND)))

    def state(self, img):
        """Inner disc colour: ring when not connected, accent when connected."""
        return self.pixel(img, 245, 290)

    def check_layout(self, img, label, live=False):
        """`live`: connected, so the gap under the status line holds the
        throughput line in muted text."""
        s = self.scale
        check((self.width, self.height) == (scaled(460, s), scaled(660, s)),
              "%s: client area %dx%d, want %dx%d" % (label, self.width, self.height, scaled(460, s), scaled(660, s)))
        expect = {
            "background top-left": ((2, 2), BACKGROUND),
            "background between tagline and status": ((230, 122), BACKGROUND),
            "background left of the circle": ((100, 280), BACKGROUND),
            "outer disc, top edge": ((230, 191), PANEL),
            "outer disc, left edge": ((141, 280), PANEL),
            "outer disc, right edge": ((319, 280), PANEL),
            "outside the outer disc": ((230, 182), BACKGROUND),
            "add button disc": ((215, 445), PANEL),
            "add button plus bar": ((222, 455), ACCENT),
            "add button plus stem": ((230, 447), ACCENT),
            "below the add button": ((230, 482), BACKGROUND),
        }
        for name, ((x, y), colour) in expect.items():
            got = self.pixel(img, x, y)
            check(near(got, colour), "%s: %s at (%d, %d) is %s, want %s" % (label, name, x, y, got, colour))
        # Title, status line and log link are drawn in their boxes and nowhere between.
        check(near(self.text_colour(img, 0, 35, 460, 44), (236, 249, 250), 40), label + ": title colour")
        check(near(self.text_colour(img, 40, 607, 230, 30), ACCENT, 40), label + ": log link colour")
        check(near(self.text_colour(img, 295, 607, 120, 30), ACCENT, 40), label + ": settings link colour")
        if live:
            check(near(self.text_colour(img, 30, 170, 400, 10), MUTED, 40), label + ": throughput line colour")
        else:
            check(self.box_colours(img, 30, 170, 400, 10) == {BACKGROUND}, label + ": gap under the status line")

    def check_state(self, img, label, connected, busy):
        inner = RING if not connected else ACCENT
        symbol = ACCENT if not connected else BACKGROUND
        status = ACCENT if busy else MUTED
        checks = {
            "inner disc": ((245, 290), inner),
            "inner disc, lower left": ((190, 320), inner),
            "power arc, bottom": ((230, 312), symbol),
            "power bar": ((230, 255), symbol),
            "outer ring": ((230, 191), PANEL),
        }
        for name, ((x, y), colour) in checks.items():
            got = self.pixel(img, x, y)
            check(near(got, colour), "%s: %s at (%d, %d) is %s, want %s" % (label, name, x, y, got, colour))
        got = self.text_colour(img, 25, 134, 410, 34)
        check(near(got, status, 40), "%s: status line colour %s, want %s" % (label, got, status))


def absent(s, title, message, seconds=1.0):
    """A window that must not come does not, for a bounded while."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        check(not s.windows(title), message)
        time.sleep(0.2)


def last_run(trace):
    """The calls since the last session was made."""
    if not trace:
        return []
    calls = [c.strip() for c in trace[-1].split(":", 1)[1].split(";") if c.strip()]
    return calls[len(calls) - 1 - calls[::-1].index("newSession"):] if "newSession" in calls else []


def unwound(trace):
    """The last run undid everything: after its filter was added, the four
    half-space routes were deleted, the filter's engine, the adapter and the
    session closed, and the DNS cache flushed last."""
    if not trace:
        return False
    calls = [c.strip() for c in trace[-1].split(":", 1)[1].split(";") if c.strip()]
    if "newSession" not in calls:
        return False
    tail = calls[len(calls) - 1 - calls[::-1].index("newSession"):]
    if "FwpmFilterAdd0" not in tail or "FwpmEngineClose0" not in tail:
        return False
    after = tail[len(tail) - 1 - tail[::-1].index("FwpmFilterAdd0"):]
    # The last close is the adapter filter's; the connecting block's session
    # may close before it.
    closed = len(after) - 1 - after[::-1].index("FwpmEngineClose0")
    return (after[:closed].count("DeleteIpForwardEntry2") >= 4 and {"adapter.Close", "session.Close"} <= set(after)
            and after[-1] == "DnsFlushResolverCache")


class App:
    """One running copy of the program and what the test does with it."""

    def __init__(self, s, scale, *args):
        self.s = s
        self.scale = scale
        started = time.monotonic()
        self.proc = s.launch(*args)
        self.main = MainWindow(s, scale)
        self.startup = time.monotonic() - started
        self.boxes = len(s.box_texts())

    # ---- the log window ----

    def log_text(self):
        """Opens the log window (Ctrl+L), copies its text, closes it."""
        # A key that Wine lost while the window was just shown is pressed again.
        wid = None
        for _ in range(3):
            self.main.key("ctrl+l")
            try:
                wid = self.s.window(LOG_TITLE, timeout=10)
                break
            except Failure:
                continue
        check(wid, "Ctrl+L opened no log window")
        x, y, w, h = self.s.geometry(wid)
        # The copy button at 18, 445 (200 × 36) of the client area, which
        # fills the bottom of the X window. Wine hands the clipboard to X
        # on its own time: a copy that does not arrive is tried again.
        left, bottom = x + (w - scaled(760, self.scale)), y + h
        top = bottom - scaled(500, self.scale)
        text = None
        for _ in range(3):
            self.s.clear_clipboard()
            self.s.click(left + scaled(118, self.scale), top + scaled(463, self.scale))
            try:
                text = wait_for("the log on the clipboard", self.s.copied, 5)
                break
            except Failure:
                continue
        check(text, "the log never reached the clipboard")
        self.s.click(left + scaled(642, self.scale), top + scaled(463, self.scale))  # "Закрыть"
        self.s.gone(LOG_TITLE)
        return text

    def log_lines(self):
        # Wine hands CR LF text to X with LF breaks.
        text = self.log_text().replace("\r\n", "\n")
        check("\r" not in text, "stray CR in the log: %r" % text[-300:])
        # While connected, the traffic and peers section sits between the
        # events and the diagnostics.
        events = text.split("\n\nДиагностика VPN:\n")[0].split("\n\nТрафик: ")[0]
        entries = re.split(r"\n(?=\d\d:\d\d:\d\d  )", events)
        check(all(re.match(r"\d\d:\d\d:\d\d  ", e) for e in entries), "log entries: %r" % entries)
        return [e[10:] for e in entries], text

    def wait_log(self, what, predicate, timeout=20.0):
        """The log's lines and text once `predicate` holds for them."""
        def attempt():
            lt = self.log_lines()
            return lt if predicate(lt) else None
        return wait_for(what, attempt, timeout, interval=0.5)

    # ---- message boxes ----

    def message_box(self):
        """The open "Vardel" box and its text; the box stays open."""
        wid = self.s.window("Vardel")
        texts = wait_for("the box's text", lambda: self.s.box_texts()[self.boxes:], 10)
        self.boxes += len(texts)
        return wid, texts[-1]

    def expect_box(self, message, answer="Return"):
        wid, text = self.message_box()
        check(message in text, "box says %r, want %r" % (text, message))
        self.s.key(wid, answer)
        self.s.gone("Vardel")

    # ---- the add-profile window ----

    def open_add(self, key="ctrl+n"):
        self.main.key(key)
        return self.s.window(ADD_TITLE)

    FIELDS = {"name": (230, 72), "host": (230, 155), "port": (103, 238), "peers": (230, 362)}

    def fill_add(self, wid, **fields):
        """Clicks into each given field, selects its text and types the new one;
        peers go one per line, with Enter between them."""
        x, y, w, h = self.s.geometry(wid)
        left, top = x + w - scaled(460, self.scale), y + h - scaled(580, self.scale)
        for name, value in fields.items():
            fx, fy = self.FIELDS[name]
            self.s.click(left + scaled(fx, self.scale), top + scaled(fy, self.scale))
            self.s.key(wid, "ctrl+Home", "ctrl+shift+End", "BackSpace")
            lines = value if isinstance(value, list) else [value]
            for i, line in enumerate(lines):
                if i:
                    self.s.key(wid, "Return")  # a new line inside the peers field
                if line:
                    self.s.type(line)

    def save_add(self, wid, last_field):
        """Enter saves, except inside the peers field, where it starts a new
        line. Wine's dialog keys leave Tab to a multi-line field, so from
        there "Сохранить" is clicked."""
        if last_field == "peers":
            self.click_add(wid, 124, 523)
        else:
            self.s.key(wid, "Return")

    def click_add(self, wid, x, y):
        gx, gy, w, h = self.s.geometry(wid)
        left, top = gx + w - scaled(460, self.scale), gy + h - scaled(580, self.scale)
        self.s.click(left + scaled(x, self.scale), top + scaled(y, self.scale))

    def add_profile(self, name, host="200::1", port="1080", peers=(PEER,)):
        wid = self.open_add()
        self.fill_add(wid, name=name, host=host, port=port, peers=list(peers))
        self.save_add(wid, "peers")
        self.s.gone(ADD_TITLE)

    def add_by_keyboard(self, name, host, port, peers):
        """Only keys: the caret starts in the address field; Shift+Tab goes
        back to the name, Tab forward selects each field's text."""
        wid = self.open_add()
        self.s.type(host)
        self.s.key(wid, "shift+Tab")  # selects the name's text
        if name:
            self.s.type(name)
        else:
            self.s.key(wid, "BackSpace")
        self.s.key(wid, "Tab", "Tab")
        self.s.type(port)
        self.s.key(wid, "Tab")
        self.s.type(peers[0])
        for peer in peers[1:]:
            self.s.key(wid, "Return")
            self.s.type(peer)
        check(self.s.windows(ADD_TITLE), "Enter in the peers field closed the window")
        self.click_add(wid, 103, 238)
        self.s.key(wid, "Return")  # Enter in the port field saves
        self.s.gone(ADD_TITLE)

    # ---- states ----

    def wait_state(self, connected, timeout=20.0):
        want = ACCENT if connected else RING
        wait_for("inner disc %s" % (want,),
                 lambda: near(self.main.state(self.main.shot("state")), want), timeout, interval=0.2)

    def close(self, timeout=30):
        # A click on the background first: after another program's box
        # Wine may have activated its own notification-area window, which
        # the key would reach instead.
        self.main.click(230, 122)
        self.main.key("alt+F4")
        self.proc.wait(timeout=timeout)


def scenario_96(s, report):
    app = App(s, 1.0)
    report.append("start-up to the main window under Wine: %.1f s" % app.startup)

    img = app.main.shot("main-96-no-profiles")
    app.main.check_layout(img, "96 DPI")
    app.main.check_state(img, "96 DPI, no profiles", connected=False, busy=False)
    # "Нет сохранённых прокси" is drawn under the empty combobox, "Удалить" below it.
    check(near(app.main.text_colour(img, 160, 556, 140, 28), MUTED, 40), "delete link colour")

    lines, text = app.log_lines()
    check(lines == ["Vardel 0.1.1 · Windows"], "first log: %r" % lines)
    check("Диагностика VPN:" not in text, "empty diagnostics shown")

    check_cursor(app)

    # F5 with no profiles opens the add-profile window; the main window's
    # keys are off while it is open; Esc closes it.
    wid = app.open_add("F5")
    s.key(wid, "ctrl+l")
    absent(s, LOG_TITLE, "the log window opened from the add-profile window")
    app.s.key(wid, "Escape")
    s.gone(ADD_TITLE)

    # Every error box of the dialog; the window stays open with its fields.
    wid = app.open_add()
    s.key(wid, "Return")
    app.expect_box("нужен IPv6 Yggdrasil из сети 200::/7")
    cases = [
        (dict(host="200::1", port=""), "порт должен быть числом"),
        (dict(port="0"), "порт: от 1 до 65535"),
        (dict(port="99999"), "порт: от 1 до 65535"),
        (dict(host="fd00::1", port="1080"), "нужен IPv6 Yggdrasil из сети 200::/7"),
        (dict(host="200::1", peers=""), "укажите от 1 до 16 пиров Yggdrasil"),
        (dict(peers="http://192.0.2.1:80"), "неверный адрес пира: http://192.0.2.1:80"),
        (dict(peers="tcp://192.0.2.1"), "у пира должен быть порт: tcp://192.0.2.1"),
        # The field takes digits only, five at most: "00000" remains.
        (dict(peers=PEER, port="00x0001"), "порт: от 1 до 65535"),
    ]
    for fields, message in cases:
        print("error box case:", fields, flush=True)
        wid = s.window(ADD_TITLE)
        app.fill_add(wid, **fields)
        app.save_add(wid, list(fields)[-1])
        app.expect_box(message)
    # A name of 100 Cyrillic letters fits the field but is 200 bytes long.
    wid = s.window(ADD_TITLE)
    s.set_clipboard("Я" * 100)
    app.fill_add(wid, port="1080", name="")
    s.key(wid, "ctrl+v", "Return")
    app.expect_box("слишком длинное имя профиля")
    s.key(wid, "Escape")
    s.gone(ADD_TITLE)
    lines, _ = app.log_lines()
    check(lines == ["Vardel 0.1.1 · Windows"], "refused profiles were logged: %r" % lines)

    # Keys only: an empty name becomes "[host]:port"; two peers on two lines.
    app.add_by_keyboard("", "[0200:0000::0001]", "3128", [PEER, "tls://192.0.2.2:7002"])
    lines, _ = app.log_lines()
    check(lines[-1] == "Добавлен профиль: [200::1]:3128", "log after saving: %r" % lines)

    app.add_profile("vps")
    app.add_profile("fail", port="1081")   # the doubles' probe fails
    app.add_profile("flood", port="1082")  # 200 reports wait before the run's end

    # Select "vps" (second entry) in the combobox and connect with F5.
    box = app.main.point(230, 523)
    s.click(*box)
    s.key(app.main.wid, "Up", "Up", "Return")
    # The selection sits on "vps": it is the profile F5 connects.
    app.main.key("F5")
    app.wait_state(connected=True)
    img = app.main.shot("main-96-connected")
    app.main.check_layout(img, "96 DPI connected", live=True)
    app.main.check_state(img, "96 DPI connected", connected=True, busy=True)
    # Reports keep coming; the log gets one line per change of text.
    lines, text = app.wait_log("three reports' diagnostics",
                               lambda lt: re.search(r"reads=([3-9]|\d\d)", lt[1]), 30)
    run = lines[lines.index("Подключение… vps"):]
    want = ["Подключение к Yggdrasil…", "Проверка прокси…", "Настройка виртуального адаптера…", "Подключено"]
    check(run[-4:] == want, "status lines in the log: %r" % run)
    check("\n\nДиагностика VPN:\nВстроенный адрес: 200:db8::5\nreads=" in text, "diagnostics: %r" % text[-200:])
    # Waking from sleep: the window answers TRUE, the run hears of it and
    # looks its bypass routes up again (reading the route table), and the
    # connection stays.
    s.power_resume()
    wait_for("the run's re-route after the resume", lambda: "GetIpForwardTable2" in last_run(s.runs_trace()), 20)
    app.wait_state(connected=True)
    # Esc disconnects.
    app.main.key("Escape")
    app.wait_state(connected=False)
    lines, _ = app.wait_log("the stop", lambda lt: lt[0][-1] == "Соединение остановлено")
    app.wait_state(connected=False)  # also waits for the log window's area to be repainted
    img = app.main.shot("main-96-idle")
    app.main.check_state(img, "96 DPI after Esc", connected=False, busy=False)
    wait_for("the run to unwind", lambda: unwound(s.runs_trace()), 20)
    # Esc while idle does nothing.
    app.main.key("Escape")

    # A failing run: "fail" is the next entry.
    s.click(*box)
    s.key(app.main.wid, "Down", "Return")
    app.main.key("F5")
    lines, text = app.wait_log("the failure", lambda lt: "\n\nОшибка: " in lt[1])
    check(lines[-2] == "Проверка прокси…" and lines[-1].startswith("прокси недоступен: probe HTTP 502\n\nreads="),
          "failed run's log: %r" % lines[-3:])
    check(re.search(r"\n\nОшибка: прокси недоступен: probe HTTP 502\n\nreads=\d+$", text), "failure: %r" % text[-200:])
    app.wait_state(connected=False)  # also waits for the log window's area to be repainted
    img = app.main.shot("main-96-failed")
    app.main.check_state(img, "96 DPI failed", connected=False, busy=False)

    # 200 reports wait behind a held interface thread, then the run's end:
    # the window still returns to idle.
    s.click(*box)
    s.key(app.main.wid, "Down", "Return")
    app.main.key("F5")
    lines, _ = app.wait_log("the flood run's end", lambda lt: lt[0][-1].startswith("прокси недоступен: flood"), 60)
    run = lines[lines.index("Подключение… flood"):]
    check(run[-1].startswith("прокси недоступен: flood\n\nreads="), "flood: %r" % run)
    app.wait_state(connected=False)  # also waits for the log window's area to be repainted
    img = app.main.shot("main-96-after-flood")
    app.main.check_state(img, "96 DPI after the flood", connected=False, busy=False)

    # A connection that drops: "Переподключение…" while the run makes it
    # again (its first attempt fails), then "Подключено" without a key.
    app.add_profile("drop", port="1084")
    app.main.key("F5")
    lines, _ = app.wait_log("the reconnection", lambda lt: lt[0][-1] == "Подключено" and
                            "Переподключение…" in lt[0][lt[0].index("Подключение… drop"):], 30)
    run = lines[lines.index("Подключение… drop"):]
    states = [line for line in run if line in ("Подключено", "Переподключение…")]
    check(states == ["Подключено", "Переподключение…", "Подключено"], "reconnection: %r" % run)
    app.wait_state(connected=True)
    app.main.key("Escape")
    app.wait_state(connected=False)
    wait_for("the run to unwind", lambda: unwound(s.runs_trace()), 20)
    s.click(*box)
    s.key(app.main.wid, "Up", "Return")  # back to "flood"

    # Delete: "flood" is selected. No keeps it, Yes removes it and selects the first.
    app.main.click(230, 570)
    wid, text = app.message_box()
    check("Удалить профиль «flood»?" in text, "question: %r" % text)
    s.key(wid, "n")
    s.gone("Vardel")
    app.main.click(230, 570)
    wid, text = app.message_box()
    check("Удалить профиль «flood»?" in text, "question again: %r" % text)
    s.key(wid, "y")
    s.gone("Vardel")
    app.main.key("F5")
    app.wait_state(connected=True)
    lines, _ = app.log_lines()
    check("Подключение… [200::1]:3128" in lines, "after deleting, the first profile connects: %r" % lines[-6:])

    # During a run the add button does nothing and Ctrl+N neither; the log link works.
    app.main.click(230, 455)
    app.main.key("ctrl+n")
    absent(s, ADD_TITLE, "the add-profile window opened during a run")
    app.main.click(230, 622)
    s.click(*app.main.point(230, 622))
    # The main window's keys are its own: F5 and Esc in the log window leave
    # the run alone, and Esc closes the log window.
    s.key(s.window(LOG_TITLE), "F5", "Escape")
    s.gone(LOG_TITLE)
    stays_connected(app, "F5 and Esc in the log window")
    lines, _ = app.log_lines()
    check(lines[-1] == "Подключено", "keys in the log window reached the run: %r" % lines[-3:])

    # A second copy says so and ends; the first goes on.
    second = s.launch()
    app.expect_box("Vardel уже запущен.")
    second.wait(timeout=30)
    check(s.windows(MAIN_TITLE), "the first copy's window is gone")

    # Closing during a run stops the run first, then the program ends.
    app.close()
    check(unwound(s.runs_trace()), "closed during a run before it unwound: %r" % s.runs_trace()[-1:])
    s.gone(MAIN_TITLE)
    return app


def stays_connected(app, what, seconds=2.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        check(near(app.main.state(app.main.shot("state")), ACCENT), what + " disconnected the run")
        time.sleep(0.2)


def check_cursor(app):
    """Over the main window and its combobox the pointer is the arrow, also
    right after it was the text cursor of another window. The arrow to
    compare with is the one the log window's own background shows; it is
    told from the text cursor by its hot spot at the top left."""
    s = app.s

    def pointer(arrow_like):
        image = s.cursor()
        return image if (image[2] <= 4 and image[3] <= 4) == arrow_like else None

    app.main.key("ctrl+l")
    wid = s.window(LOG_TITLE)
    x, y, w, h = s.geometry(wid)
    left, top = x + (w - scaled(760, app.scale)), y + h - scaled(500, app.scale)
    s.move(left + scaled(8, app.scale), top + scaled(8, app.scale))
    arrow = wait_for("the arrow over the log window's background", lambda: pointer(True), 5)
    s.move(left + scaled(100, app.scale), top + scaled(200, app.scale))
    wait_for("the text cursor over the log's text field", lambda: pointer(False), 5)
    s.key(wid, "alt+F4")
    s.gone(LOG_TITLE)
    for name, (px, py) in (("the combobox", (230, 523)), ("the background", (230, 122))):
        s.move(*app.main.point(px, py))
        wait_for("the arrow over " + name, lambda: s.cursor() == arrow, 5)


def scenario_unelevated(s):
    """A copy whose token reads unelevated relaunches itself once, marked;
    the marked copy, still unelevated (UAC off), says so and ends instead of
    relaunching again."""
    first = s.launch(VARDEL_TEST_UNELEVATED="1")
    first.wait(timeout=120)
    # The first start in a fresh prefix brings up Wine's own services too.
    wid = s.window("Vardel", timeout=120)
    texts = wait_for("the box's text", s.box_texts, 10)
    # Wine's trace cuts long texts short: the box's text as far as it shows.
    check(len(texts) == 1 and len(texts[0]) > 60 and STILL_UNELEVATED.startswith(texts[0]), "boxes: %r" % texts)
    s.key(wid, "Return")
    s.gone("Vardel")
    absent(s, MAIN_TITLE, "an unelevated copy opened its window", 2.0)
    check(len(s.box_texts()) == 1, "more boxes: %r" % s.box_texts())


def scenario_144(s, report):
    s.set_dpi(144)
    app = App(s, 1.5)
    img = app.main.shot("main-144-idle")
    app.main.check_layout(img, "144 DPI")
    app.main.check_state(img, "144 DPI idle", connected=False, busy=False)
    app.main.key("F5")
    app.wait_state(connected=True)
    img = app.main.shot("main-144-connected")
    app.main.check_state(img, "144 DPI connected", connected=True, busy=True)
    app.main.key("Escape")
    app.wait_state(connected=False)
    app.close()
    report.append("144 DPI: client area %dx%d" % (app.main.width, app.main.height))


def scenario_damaged_profiles(s, report):
    """A profile file the program cannot read (another account's, or its
    keys lost): set aside as it was, the user told, a fresh start."""
    files = glob.glob(os.path.join(s.prefix, "drive_c/users/*/AppData/Local/Vardel/profiles.dat"))
    check(len(files) == 1, "no profile file after the first runs: %r" % files)
    damaged = b"not a DPAPI blob"
    with open(files[0], "wb") as f:
        f.write(damaged)
    folder = os.path.dirname(files[0])
    boxes = len(s.box_texts())
    proc = s.launch()
    wid = s.window("Vardel", timeout=120)
    texts = wait_for("the box's text", lambda: s.box_texts()[boxes:], 20)
    aside = [n for n in os.listdir(folder) if re.fullmatch(r"profiles\.dat\.bad-\d{8}-\d{6}(-\d+)?", n)]
    check(len(aside) == 1, "set-aside files: %r" % os.listdir(folder))
    # Wine's trace keeps the text's start only; the whole text is the store
    # test's.
    check(texts[-1].startswith("Не удалось прочитать файл профилей"), "box says %r" % texts[-1])
    with open(os.path.join(folder, aside[0]), "rb") as f:
        check(f.read() == damaged, "the set-aside file was changed")
    check(not os.path.exists(files[0]), "the damaged file stayed in place")
    s.key(wid, "Return")
    main = MainWindow(s, 1.5)
    img = main.shot("main-after-damaged-profiles")
    main.check_state(img, "fresh start after a damaged file", connected=False, busy=False)
    main.key("alt+F4")
    proc.wait(timeout=30)
    report.append("damaged profile file set aside as %s" % aside[0])


class SettingsWindow:
    """The open settings window: its client area fills the bottom right of
    the X window, 460 × 290 design units."""

    def __init__(self, app):
        self.app = app
        self.s = app.s
        self.wid = self.s.window(SETTINGS_TITLE)
        x, y, w, h = self.s.geometry(self.wid)
        self.left = x + w - scaled(460, app.scale)
        self.top = y + h - scaled(290, app.scale)

    def point(self, x, y):
        return self.left + scaled(x, self.app.scale), self.top + scaled(y, self.app.scale)

    def states(self):
        return {name: self.s.probe("check", "Vardel.Settings", ident) for name, ident in SWITCHES.items()}

    def click_box(self, name):
        i = SWITCHES[name] - 401
        self.s.click(*self.point(39, 42 + 50 * i))

    def click_label(self, name):
        i = SWITCHES[name] - 401
        self.s.click(*self.point(200, 42 + 50 * i))

    def wait_states(self, want):
        want = {k: str(v) for k, v in want.items()}
        return wait_for("switches %r" % want, lambda: self.states() == want or None, 20, interval=0.3)

    def close(self):
        self.s.key(self.wid, "Escape")
        self.s.gone(SETTINGS_TITLE)


def open_settings(app):
    app.main.click(355, 622)
    return SettingsWindow(app)


def check_settings_look(settings, img, label):
    """The window's own background around its controls and its label text."""
    for x, y in ((5, 5), (230, 268), (15, 150), (450, 10)):
        got = img.at(*settings.point(x, y))
        check(near(got, BACKGROUND), "%s: background at (%d, %d) is %s" % (label, x, y, got))
    x0, y0 = settings.point(62, 28)
    x1, y1 = settings.point(300, 56)
    colours = {img.at(px, py) for py in range(y0, y1) for px in range(x0, x1)}
    brightest = max(colours, key=sum)
    check(near(brightest, (236, 249, 250), 40), "%s: label text colour %s" % (label, brightest))


def main_visible(s):
    return s.probe("visible", "Vardel.Main") == "1"


def scenario_desktop(s, report):
    """The settings window, the start at logon, the notification icon's and
    its menu's messages, minimising to the icon, and the hidden start."""
    s.set_dpi(96)
    app = App(s, 1.0)
    names = []
    for name in ("tray-a", "tray-b"):
        app.add_profile(name)
        names.append(name)
    img = app.main.shot("main-96-settings-link")
    check(near(app.main.text_colour(img, 276, 607, 10, 30), MUTED, 40), "the dot between the links")

    settings = open_settings(app)
    settings.wait_states({"allow_lan": 1, "minimize_to_tray": 1, "start_at_logon": 0, "connect_at_start": 0})
    img = s.screenshot("settings-96")
    check_settings_look(settings, img, "settings at 96 DPI")
    # A click on a label acts as one on its box; each change is saved at once.
    settings.click_label("connect_at_start")
    settings.click_box("allow_lan")
    runs_before = len(s.schtasks_runs())
    settings.click_box("start_at_logon")
    settings.wait_states({"allow_lan": 0, "minimize_to_tray": 1, "start_at_logon": 1, "connect_at_start": 1})
    runs = wait_for("schtasks /Create", lambda: s.schtasks_runs()[runs_before:] or None, 20)
    check(len(runs) == 1, "schtasks runs: %r" % runs)
    args = runs[0]
    check(len(args) == 6 and args[:4] == ["/Create", "/TN", "Vardel", "/XML"] and args[5] == "/F",
          "schtasks arguments: %r" % args)
    check(re.fullmatch(r'[A-Za-z]:\\.*\\data\\task-[0-9-]+\.xml', args[4]), "task definition file: %r" % args[4])
    command, arguments = s.schtasks_task()
    check(re.fullmatch(r'[A-Za-z]:\\.*\\Vardel-test\.exe', command or "") and arguments == "--autostart",
          "task action: %r %r" % (command, arguments))
    # schtasks refusing: the switch stays off and the user is told why.
    settings.click_box("start_at_logon")
    wait_for("schtasks /Delete", lambda: (s.schtasks_runs()[-1:] or [[]])[0] == ["/Delete", "/TN", "Vardel", "/F"], 20)
    s.schtasks_mode("fail")
    settings.click_box("start_at_logon")
    app.expect_box("Не удалось включить запуск при входе в Windows: ERROR: Access is denied.")
    settings.wait_states({"allow_lan": 0, "minimize_to_tray": 1, "start_at_logon": 0, "connect_at_start": 1})
    s.schtasks_mode("ok")
    settings = SettingsWindow(app)
    settings.click_box("start_at_logon")
    settings.wait_states({"allow_lan": 0, "minimize_to_tray": 1, "start_at_logon": 1, "connect_at_start": 1})
    settings.close()
    app.close()
    s.gone(MAIN_TITLE)

    # Read back: the switches as they were left, and the connect at start.
    app = App(s, 1.0)
    app.wait_state(connected=True, timeout=30)
    lines, _ = app.log_lines()
    check("Подключение… tray-b" in lines, "connect at start: %r" % lines[-6:])
    settings = open_settings(app)
    settings.wait_states({"allow_lan": 0, "minimize_to_tray": 1, "start_at_logon": 1, "connect_at_start": 1})
    settings.close()

    # The icon's menu, by its messages: disconnect, choose a profile, connect.
    s.post(WM_COMMAND, TRAY_TOGGLE)
    app.wait_state(connected=False)
    app.wait_log("the stop", lambda lt: lt[0][-1] == "Соединение остановлено")
    s.post(WM_COMMAND, TRAY_PROFILE + 0)
    s.post(WM_COMMAND, TRAY_TOGGLE)
    app.wait_state(connected=True)
    lines, _ = app.log_lines()
    check(lines[-5] == "Подключение… tray-a", "the profile chosen from the menu: %r" % lines[-6:])
    # Choosing a profile during a run does nothing, as the combo box.
    s.post(WM_COMMAND, TRAY_PROFILE + 1)
    stays_connected(app, "choosing a profile during a run")

    # Minimising hides the window to the icon; a click on the icon and the
    # menu's "Показать Vardel" bring it back.
    s.post(WM_SYSCOMMAND, SC_MINIMIZE)
    wait_for("the window hidden", lambda: not main_visible(s), 10, interval=0.3)
    s.gone(MAIN_TITLE, 10)
    s.tray_away()
    s.click_tray_icon()
    wait_for("the window back by a click on the icon", lambda: main_visible(s), 10, interval=0.3)
    s.post(WM_SYSCOMMAND, SC_MINIMIZE)
    wait_for("the window hidden", lambda: not main_visible(s), 10, interval=0.3)
    s.post(TRAY_MESSAGE, 0, WM_LBUTTONUP)
    wait_for("the window back by the icon's message", lambda: main_visible(s), 10, interval=0.3)
    app.main = MainWindow(s, 1.0)
    s.post(WM_SYSCOMMAND, SC_MINIMIZE)
    wait_for("the window hidden again", lambda: not main_visible(s), 10, interval=0.3)
    s.post(WM_COMMAND, TRAY_SHOW)
    wait_for("the window shown from the menu", lambda: main_visible(s), 10, interval=0.3)
    app.main = MainWindow(s, 1.0)
    app.wait_state(connected=True)

    # "Выход" during a run: the run unwinds, then the program ends.
    s.post(WM_COMMAND, TRAY_EXIT)
    app.proc.wait(timeout=30)
    check(unwound(s.runs_trace()), "exit from the menu before the run unwound: %r" % s.runs_trace()[-1:])

    # The start at logon: hidden behind the icon, connecting all the same;
    # shown by the icon, connected.
    proc = s.launch("--autostart", "--unknown-argument")
    wait_for("the hidden main window", lambda: s.probe("visible", "Vardel.Main") == "0", 120, interval=0.5)
    absent(s, MAIN_TITLE, "the start at logon showed the window", 3.0)
    check(proc.poll() is None, "the hidden copy ended")
    # Another start at logon ends quietly and leaves it hidden; a start by
    # hand says that Vardel runs and brings the hidden copy forward.
    app.boxes = len(s.box_texts())
    again = s.launch("--autostart")
    again.wait(timeout=60)
    check(len(s.box_texts()) == app.boxes, "a second start at logon said: %r" % s.box_texts()[app.boxes:])
    check(s.probe("visible", "Vardel.Main") == "0", "a second start at logon showed the first copy")
    again = s.launch()
    app.expect_box("Vardel уже запущен.")
    again.wait(timeout=30)
    app.main = MainWindow(s, 1.0)
    app.proc = proc
    app.wait_state(connected=True)
    lines, _ = app.log_lines()
    check("Подключение… tray-a" in lines, "connect at start, hidden: %r" % lines[-6:])
    # Minimise with the setting off stays a plain minimise.
    settings = open_settings(app)
    settings.click_box("minimize_to_tray")
    settings.wait_states({"allow_lan": 0, "minimize_to_tray": 0, "start_at_logon": 1, "connect_at_start": 1})
    settings.click_box("connect_at_start")
    settings.wait_states({"allow_lan": 0, "minimize_to_tray": 0, "start_at_logon": 1, "connect_at_start": 0})
    settings.close()
    s.post(WM_SYSCOMMAND, SC_MINIMIZE)
    time.sleep(1.0)  # nothing to wait for: the window must stay a window
    check(main_visible(s), "minimised to the icon with the setting off")
    s.post(WM_COMMAND, TRAY_EXIT)
    proc.wait(timeout=30)

    # 144 DPI: the settings window's screenshot and look.
    s.set_dpi(144)
    app = App(s, 1.5)
    settings = open_settings(app)
    img = s.screenshot("settings-144")
    check_settings_look(settings, img, "settings at 144 DPI")
    settings.close()
    app.close()
    report.append("settings, start at logon, notification icon: %d schtasks runs" % len(s.schtasks_runs()))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--prefix-template", required=True)
    parser.add_argument("--power-resume", required=True)
    parser.add_argument("--window-probe", required=True)
    parser.add_argument("--only", help="run only these scenarios, by name, comma-separated")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    s = Session(args)
    report = []
    try:
        s.start()
        scenarios = [("unelevated", lambda: scenario_unelevated(s)), ("96", lambda: scenario_96(s, report)),
                     ("144", lambda: scenario_144(s, report)),
                     ("damaged", lambda: scenario_damaged_profiles(s, report)),
                     ("desktop", lambda: scenario_desktop(s, report))]
        only = args.only.split(",") if args.only else None
        for name, run in scenarios:
            if only is None or name in only:
                run()
    except Exception as e:  # noqa: BLE001 - any failure ends the test with its story
        try:
            s.screenshot("failure")
        except Exception:  # noqa: BLE001
            pass
        traceback.print_exc()
        print("FAILED:", e)
        return 1
    finally:
        for line in report:
            print(line)
        s.stop()
    print("gui test passed; screenshots in", args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
