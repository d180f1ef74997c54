#!/usr/bin/env python3
"""Vardel-e2e.exe (the desktop program with the product's run over the test
doubles) under Wine inside the client namespace of the test network, with
its own Wine prefix and so its own wineserver there, and the Wintun double's
bridge to a TUN (wintun_bridge) in the same namespace. Driven through the
window with xdotool, with the gui test's helpers (tests/gui/gui_test.py):

  1. add a profile for the test exit; 2. connect, wait for "Подключено";
  3. the TUN gets the routes, addresses and DNS servers that the Windows run
     asked for (read from the doubles' records), and the peers' bypasses
     were asked for; 4. from the namespace: curl of a page over IPv4 and
     IPv6 and by name over HTTPS, dig A and AAAA through the system
     resolver, 16 MB down and up with the SHA-256 intact, the window's
     throughput showing non-zero rates while each runs and the peers' links
     the bytes afterwards; 5. disconnect: the log says that the overlay node
     stays connected to its peers for a minute;
  6. every double's table is empty again, and the namespace as before;
     then reconnects within that minute, each with a bridge of its own on
     the same port: connected, the kept node's links still carry the first
     connection's bytes, a page through the tunnel, disconnected again;
  7. the profile's link copied and pasted into the add-profile window gives
     the same profile.

Every wait is bounded; every process it starts is ended by PID, the
prefix's wineserver with -k. Exit 77 (skipped) without root, namespaces or
the windows build.

  e2e_windows_test.py --exe Vardel-e2e.exe --bridge wintun_bridge --out DIR
                      --prefix-template PREFIX [--keep-network] [--figures]
"""
import argparse
import hashlib
import os
import queue
import re
import shutil
import subprocess
import sys
import threading
import time
import traceback

sys.dont_write_bytecode = True  # nothing written into the source tree
REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tests", "gui"))
import gui_test as gui  # noqa: E402  (the gui test's display, prefix and window helpers)

TRANSFER = os.path.join(REPO, "tests", "integration", "transfer.py")

TESTNET = os.path.join(REPO, "scripts", "testnet.sh")
SINK_PORT = 9099  # the upload sink in the web namespace, reached through the exit's proxy
CONNECTED = "Подключено"
STOPPED = "Соединение остановлено"
NODE_KEPT = "Узел Yggdrasil остаётся подключённым к пирам ещё 60 с"
RECONNECTS = 5
HALVES = {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}
ADDRESSES = {"172.30.255.1/32", "fdfe:7661:7200::1/128"}


def log(line):
    print(line, flush=True)


# ---------------------------------------------------------------- the test

class Failure(Exception):
    pass


UNITS = {"Б": 1, "КБ": 1 << 10, "МБ": 1 << 20, "ГБ": 1 << 30}
FIGURE = r"([\d,]+) (Б|КБ|МБ|ГБ)"


def amount(number, unit):
    """Bytes of a figure as the window prints it ("2,4", "МБ")."""
    return float(number.replace(",", ".")) * UNITS[unit]


def traffic(text):
    """The log window's traffic section: (down rate, up rate, peers up,
    peers, [(peer line, bytes down)]), or None while it has none."""
    text = text.replace("\r\n", "\n")
    if "\n\nТрафик: " not in text:
        return None
    body = text.split("\n\nТрафик: ", 1)[1].split("\n\nДиагностика VPN:\n")[0].split("\n")
    m = re.fullmatch("↓ %s/с  ↑ %s/с  ·  пиры (\\d+) из (\\d+)" % (FIGURE, FIGURE), body[0])
    if not m or body[1:2] != ["Пиры Yggdrasil:"]:
        raise gui.Failure("the traffic section: %r" % body[:3])
    peers = []
    for line in body[2:]:
        down = re.search("  ↓ %s  " % FIGURE, line)
        peers.append((line, amount(*down.groups()) if down else 0))
    return (amount(m.group(1), m.group(2)), amount(m.group(3), m.group(4)), int(m.group(5)), int(m.group(6)),
            peers)


class Test:
    def __init__(self, args):
        self.args = args
        self.work = os.path.join("/tmp", "vardel-e2e-windows-%d" % os.getpid())
        os.makedirs(self.work)
        self.procs = []  # (name, Popen) started here, ended by PID
        self.passed = 0
        self.failed = 0
        self.net_up = False
        self.gui = None
        self.env = {}
        self.figures = {}

    # ---- bookkeeping ----

    def ok(self, what):
        self.passed += 1
        log("PASS: " + what)

    def check(self, cond, what, detail=""):
        if cond:
            self.ok(what)
        else:
            self.failed += 1
            log("FAIL: " + what + ((": " + detail) if detail else ""))
        return cond

    def must(self, cond, what, detail=""):
        if not self.check(cond, what, detail):
            raise Failure(what)

    def start(self, name, cmd, **kw):
        p = subprocess.Popen(cmd, **kw)
        self.procs.append((name, p))
        return p

    def stop(self, p, grace=10):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(timeout=10)

    def run(self, *cmd, timeout=60, check=False, ns=None):
        if ns:
            cmd = ("ip", "netns", "exec", ns) + cmd
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
        if check and r.returncode != 0:
            raise Failure("%s: exit %d: %s" % (" ".join(cmd), r.returncode, r.stderr.strip()[-400:]))
        return r

    def inns(self, *cmd, timeout=60):
        return self.run(*cmd, timeout=timeout, ns=self.ns)

    # ---- the network ----

    def network(self):
        if not self.args.keep_network:
            # A network of its own, so a developer's (prefix vdl-) is left alone.
            os.environ["VARDEL_NETNS_PREFIX"] = os.environ.get("VARDEL_TEST_NETNS_PREFIX", "vdlw-")
            os.environ["VARDEL_TESTNET_DIR"] = os.environ.get(
                "VARDEL_TEST_TESTNET_DIR", "/run/vardel-testnet/test-" + os.environ["VARDEL_NETNS_PREFIX"].rstrip("-"))
            self.run("bash", TESTNET, "down", timeout=90, check=True)
            self.net_up = True
            self.run("bash", TESTNET, "up", timeout=300, check=True)
        path = self.run("bash", TESTNET, "env", check=True).stdout.strip()
        out = self.run("bash", "-c", 'set -a; . "$1"; env -0', "_", path, check=True).stdout
        self.env = dict(kv.split("=", 1) for kv in out.split("\0") if kv.startswith("VDL_"))
        self.ns = self.env["VDL_NS_CLIENT"]

    def snapshot(self):
        parts = [self.inns("ip", "-4", "route", "show", "table", "all").stdout,
                 self.inns("ip", "-6", "route", "show", "table", "all").stdout,
                 self.inns("ip", "-o", "link", "show").stdout,
                 self.inns("ip", "-o", "addr", "show").stdout]
        with open("/etc/netns/%s/resolv.conf" % self.ns) as f:
            parts.append(f.read())
        # Counters and lifetimes change on their own; the rest must not.
        text = "\n".join(parts)
        text = re.sub(r"expires \d+sec", "expires", text)
        return re.sub(r"(valid_lft|preferred_lft) \S+", r"\1", text)

    # ---- records ----

    def records(self):
        try:
            with open(os.path.join(self.work, "records.txt"), encoding="utf-8") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return None
        r = {"routes": [], "other": [], "addresses": [], "dns": [], "counts": {}}
        for line in lines:
            words = line.split()
            if not words:
                continue
            kind = words[0]
            if kind == "route":
                r["routes" if words[2] == "adapter" else "other"].append(words[1])
            elif kind == "address":
                r["addresses"].append(words[1])
            elif kind == "netsh":
                r["dns"] += [w[len("address="):] for w in words if w.startswith("address=")]
            elif kind == "wintun":
                for k, v in zip(words[1::2], words[2::2]):
                    r["counts"]["wintun " + k] = int(v)
            else:
                r["counts"][kind] = int(words[1])
        return r

    @staticmethod
    def empty(r):
        """Nothing of the run is left in any double's table."""
        wintun = {k: v for k, v in r["counts"].items() if k.startswith("wintun ") and k != "wintun started"}
        return (not r["routes"] and not r["addresses"] and r["counts"].get("interface-rows") == 0
                and r["counts"].get("filters") == 0 and r["counts"].get("engines") == 0
                and wintun and all(v == 0 for v in wintun.values()))

    # ---- the pieces ----

    def start_bridge(self, port=None):
        records = os.path.join(self.work, "records.txt")
        cmd = ["ip", "netns", "exec", self.ns, self.args.bridge, "--records", records]
        if port:
            cmd += ["--port", str(port)]
        p = self.start("wintun_bridge", cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.bridge = p
        self.bridge_lines = queue.Queue()
        self.bridge_seen = []

        def pump():
            for line in p.stdout:
                self.bridge_lines.put(line.rstrip("\n"))

        threading.Thread(target=pump, daemon=True).start()
        port = self.bridge_wait(lambda l: l.startswith("port "), 15)
        return int(port.split()[1])

    def bridge_wait(self, pred, timeout):
        for line in self.bridge_seen:
            if pred(line):
                return line
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.bridge_lines.get(timeout=0.2)
            except queue.Empty:
                if self.bridge.poll() is not None and self.bridge_lines.empty():
                    break
                continue
            self.bridge_seen.append(line)
            log("   bridge: " + line)
            if pred(line):
                return line
        raise Failure("the bridge never said what was awaited; it said: %r" % self.bridge_seen[-5:])

    def start_sink(self):
        self.sink = self.start("sink", ["ip", "netns", "exec", self.env["VDL_NS_WEB"], sys.executable, TRANSFER,
                                        "sink", self.env["VDL_WEB_IP4"], str(SINK_PORT)],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        gui.wait_for("the upload sink", lambda: str(SINK_PORT) in self.run(
            "ss", "-ltnH", ns=self.env["VDL_NS_WEB"]).stdout, 15)

    def start_gui(self, port):
        s = gui.Session(self.args)
        s.start()
        self.gui = s
        win = lambda p: "Z:" + p.replace("/", "\\")  # noqa: E731
        extra = {
            "VARDEL_WINTUN_BRIDGE": str(port),
            "VARDEL_E2E_DIR": win(self.work),
            "VARDEL_E2E_GATEWAY4": self.env["VDL_CLIENT_GW4"],
            "VARDEL_E2E_GATEWAY6": self.env["VDL_CLIENT_GW6"],
            "VARDEL_RESOLVER": self.env["VDL_DOH_URL"],
            "VARDEL_PROBE_HOST": self.env["VDL_PROBE_HOST"],
            "VARDEL_CA_FILE": win(self.env["VDL_CA"]),
        }
        ns = self.ns

        def launch():
            # Wine inside the namespace: the prefix is private, so its
            # wineserver starts here, and the node's sockets are the namespace's.
            logf = open(os.path.join(s.tmp, "wine-%d.log" % len(s.procs)), "w")
            p = subprocess.Popen(["ip", "netns", "exec", ns, "wine", self.args.exe],
                                 env=dict(s.env, WINEDEBUG="-all,+msgbox", **extra),
                                 stdout=subprocess.DEVNULL, stderr=logf)
            logf.close()
            s.procs.append(p)
            return p

        s.launch = launch
        return gui.App(s, 1.0)

    def wineserver_in(self, ns):
        """A wineserver of this test's prefix whose network namespace is `ns`."""
        want = os.readlink("/run/netns/" + ns) if os.path.islink("/run/netns/" + ns) else None
        want = want or "net:[%d]" % os.stat("/run/netns/" + ns).st_ino
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/comm" % pid) as f:
                    if not f.read().startswith("wineserver"):
                        continue
                with open("/proc/%s/environ" % pid, "rb") as f:
                    env = f.read().split(b"\0")
                if ("WINEPREFIX=" + self.gui.prefix).encode() in env and os.readlink("/proc/%s/ns/net" % pid) == want:
                    return True
            except OSError:
                continue
        return False

    @staticmethod
    def wait_log(app, what, predicate, timeout=60):
        """The log window's lines and text once `predicate` holds; a copy
        that did not reach the clipboard is tried again."""
        def attempt():
            try:
                lt = app.log_lines()
            except gui.Failure as e:
                log("   (the log window: %s; again)" % e)
                for wid in app.s.windows(gui.LOG_TITLE):
                    app.s.key(wid, "alt+F4")
                return None
            return lt if predicate(lt) else None
        return gui.wait_for(what, attempt, timeout, interval=0.5)

    # ---- the scenario ----

    def scenario(self):
        self.network()
        e = self.env
        before = self.snapshot()
        port = self.start_bridge()
        self.start_sink()
        app = self.start_gui(port)
        self.ok("Vardel-e2e.exe shows its window under Wine in %s (%.1f s)" % (self.ns, app.startup))
        self.check(self.wineserver_in(self.ns), "the prefix's own wineserver runs inside the client namespace")

        # 1. A profile for the test exit.
        peers = [e["VDL_PEER_TCP"], e["VDL_PEER_TCP6"]]
        app.add_profile("test-exit", host="[%s]" % e["VDL_EXIT_OVERLAY"], port=e["VDL_PROXY_PORT"], peers=peers)
        lines, _ = app.log_lines()
        self.check(lines[-1] == "Добавлен профиль: test-exit", "the profile was added through the window", lines[-1])

        # 2. Connect: F5, then the window's connected state (the disc's
        # colour) and "Подключено" in its log.
        t0 = time.monotonic()
        app.main.key("F5")
        app.wait_state(connected=True, timeout=240)
        self.figures["connect_s"] = time.monotonic() - t0
        self.ok("the window shows the connected state")
        self.gui.screenshot("vardel-e2e-connected")
        shot = os.path.join(self.args.out, "vardel-e2e-connected.png")
        x, y, w, h = self.gui.geometry(app.main.wid)
        subprocess.run(["convert", shot, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", shot], check=True,
                       timeout=60)
        self.screenshot_path = shot
        lines, text = self.wait_log(app, "Подключено in the log window", lambda lt: lt[0][-1] == CONNECTED)
        want = ["Подключение к Yggdrasil…", "Проверка прокси…", "Настройка виртуального адаптера…", CONNECTED]
        self.check(lines[-4:] == want, "the log window shows the steps up to Подключено in order", repr(lines[-6:]))
        self.check("Встроенный адрес: 2" in text, "the diagnostics carry the overlay address")

        # 3. What the Windows run asked for, and what the TUN got.
        self.bridge_wait(lambda l: l == "applied", 30)
        r = self.records()
        self.check(set(r["routes"]) == HALVES, "the four half-space routes were asked for into the adapter",
                   repr(r["routes"]))
        self.check(set(r["addresses"]) == ADDRESSES, "the adapter's addresses were asked for", repr(r["addresses"]))
        self.check(len(r["dns"]) == 2, "netsh was told the adapter's DNS servers", repr(r["dns"]))
        for peer in (e["VDL_PEER_IP4"] + "/32", e["VDL_PEER_IP6"] + "/128"):
            self.check(peer in r["other"], "a bypass route for the peer %s was asked for" % peer, repr(r["other"]))
        self.check(r["counts"].get("filters", 0) > 0 and r["counts"].get("engines") == 2,
                   "the WFP block outside the tunnel and DNS filters are in place", repr(r["counts"]))
        routes = self.inns("ip", "route").stdout + self.inns("ip", "-6", "route").stdout
        for half in HALVES:
            self.check(re.search(r"^%s dev vardelw0 " % re.escape(half), routes, re.M) is not None,
                       "the TUN carries %s" % half)
        addrs = self.inns("ip", "-o", "addr", "show", "dev", "vardelw0").stdout
        for a in ADDRESSES:
            self.check(a in addrs, "the TUN holds %s" % a)
        with open("/etc/netns/%s/resolv.conf" % self.ns) as f:
            resolv = f.read()
        self.check(all("nameserver " + d in resolv for d in r["dns"]), "resolv.conf names netsh's servers", resolv)

        # 4. Traffic from the namespace.
        page = self.inns("curl", "-4", "-sf", "-m", "20", "http://%s/" % e["VDL_WEB_IP4"]).stdout
        self.check(e["VDL_WEB_MARKER"] in page, "curl fetches the page over IPv4")
        page = self.inns("curl", "-6", "-sfg", "-m", "20", "http://[%s]/" % e["VDL_WEB_IP6"]).stdout
        self.check(e["VDL_WEB_MARKER"] in page, "curl fetches the page over IPv6")
        page = self.inns("curl", "-sf", "-m", "20", "--cacert", e["VDL_CA"], e["VDL_WEB_HTTPS_URL"]).stdout
        self.check(e["VDL_WEB_MARKER"] in page, "curl fetches the page by name over HTTPS")
        for kind, want in (("A", e["VDL_WEB_IP4"]), ("AAAA", e["VDL_WEB_IP6"])):
            got = self.inns("dig", "+short", "+time=5", "+tries=2", e["VDL_WEB_NAME"], kind).stdout.strip()
            self.check(got == want, "dig %s %s through the system resolver" % (e["VDL_WEB_NAME"], kind), got)

        big = os.path.join(e["VDL_STATE"], "web", "www", "files", "16M.bin")
        with open(big, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        out = os.path.join(self.work, "16M.down")
        t = time.monotonic()
        down = self.start("download", ["ip", "netns", "exec", self.ns, "curl", "-4", "-sf", "-m", "300", "-o", out,
                                       "http://%s%s" % (e["VDL_WEB_IP4"], e["VDL_WEB_FILE_16M"])])
        self.watch_rate(app, "download", 0, down)
        down.wait(timeout=320)
        took = time.monotonic() - t
        with open(out, "rb") as f:
            got = hashlib.sha256(f.read()).hexdigest() if os.path.getsize(out) else ""
        if self.check(got == digest, "16 MB downloaded with its SHA-256 intact"):
            self.figures["down_mbs"] = 16 / took
        t = time.monotonic()
        up = self.start("upload", ["ip", "netns", "exec", self.ns, sys.executable, TRANSFER, "upload",
                                   e["VDL_WEB_IP4"], str(SINK_PORT), big],
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.watch_rate(app, "upload", 1, up)
        sent_out, sent_err = up.communicate(timeout=320)
        took = time.monotonic() - t
        answer = sent_out.strip()
        if self.check(answer == "%s %d" % (digest, 16 << 20), "16 MB uploaded with its SHA-256 intact",
                      answer + sent_err.strip()[-300:]):
            self.figures["up_mbs"] = 16 / took
        # The node's own per-link bytes carry both transfers.
        _, text = app.log_lines()
        live = traffic(text)
        self.must(live is not None, "the log window shows the traffic section while connected", text[-300:])
        _, _, peers_up, peers_all, peers = live
        self.check(peers_up >= 1 and peers_all == 2, "the throughput line counts the profile's two peers, one up "
                   "at least", "%d of %d" % (peers_up, peers_all))
        self.check(sum(b for _, b in peers) >= 16 << 20, "the peers' links show the 16 MB downloaded",
                   repr([l for l, _ in peers]))
        self.check(all("?" not in l and "@" not in l for l, _ in peers), "the peers are shown without their query",
                   repr([l for l, _ in peers]))

        # 5. Disconnect.
        app.main.key("Escape")
        app.wait_state(connected=False, timeout=60)
        lines, _ = self.wait_log(app, "the stop in the log", lambda lt: lt[0][-2:] == [STOPPED, NODE_KEPT])
        self.check(not any("Ошибка" in l for l in lines), "the run stopped without an error", repr(lines[-4:]))
        self.ok("the log says the overlay node stays connected to its peers")

        # 6. Every double's table empty again; the namespace as before.
        try:
            gui.wait_for("the doubles' tables to empty", lambda: self.empty(self.records()), 30)
        except gui.Failure:
            pass
        r = self.records()
        self.check(not r["routes"] and sorted(r["other"]) == ["0.0.0.0/0", "::/0"],
                   "no route of the run is left (only the machine's defaults)", repr(r))
        self.check(not r["addresses"] and r["counts"].get("interface-rows") == 0, "no address or interface row left")
        self.check(r["counts"].get("filters") == 0 and r["counts"].get("engines") == 0, "no WFP filter or engine left")
        wintun = {k: v for k, v in r["counts"].items() if k.startswith("wintun ")}
        self.check(wintun.pop("wintun started", 0) == 1 and wintun and all(v == 0 for v in wintun.values()),
                   "the Wintun double: one session, and no adapter, session, packet or slot left, no late call",
                   repr(wintun))
        self.bridge_wait(lambda l: l == "closed", 30)
        self.bridge.wait(timeout=30)
        self.check(self.bridge.returncode == 0, "the bridge ended with the double's session")
        self.reconnects(app, port)

        # 7. The profile's link, copied and pasted into the add-profile
        # window and saved, is the same profile.
        link = self.copy_link(app)
        self.check(link.startswith("vardel://[%s]:%s?name=test-exit&peer=" % (e["VDL_EXIT_OVERLAY"],
                                                                             e["VDL_PROXY_PORT"])),
                   "the copied link names the profile", link)
        wid = app.open_add()
        app.s.offer_clipboard(link)
        app.click_add(wid, 352, 36)  # "Вставить ссылку"
        app.save_add(wid, "peers")
        app.s.gone(gui.ADD_TITLE)
        lines, _ = app.log_lines()
        self.check(lines[-1] == "Добавлен профиль: test-exit", "the pasted link was saved as a profile", lines[-1])
        self.check(self.copy_link(app) == link, "the pasted profile's link is the copied one")

        app.close()
        self.check(self.snapshot() == before, "the client namespace's routes, links, addresses and resolv.conf as before")

    def reconnects(self, app, port):
        """Connects again within the kept minute, RECONNECTS times; each
        time from the key to the window's connected state."""
        e = self.env
        times = []
        for i in range(RECONNECTS):
            self.start_bridge(port)
            t0 = time.monotonic()
            app.main.key("F5")
            gui.wait_for("the connected state again",
                         lambda: gui.near(app.main.state(app.main.shot("state")), gui.ACCENT), 60, interval=0.05)
            times.append(time.monotonic() - t0)
            self.bridge_wait(lambda l: l == "applied", 30)
            if i == 0:
                live = traffic(app.log_lines()[1])
                self.must(live is not None, "the log window shows the traffic section after the reconnect")
                self.check(sum(b for _, b in live[4]) >= 16 << 20,
                           "the reconnect's peer links still carry the first connection's 16 MB: the node was kept",
                           repr([l for l, _ in live[4]]))
            page = self.inns("curl", "-4", "-sf", "-m", "20", "http://%s/" % e["VDL_WEB_IP4"]).stdout
            self.check(e["VDL_WEB_MARKER"] in page, "reconnect %d: curl fetches the page through the tunnel" % (i + 1))
            app.main.key("Escape")
            app.wait_state(connected=False, timeout=60)
            lines, _ = self.wait_log(app, "the stop in the log", lambda lt: lt[0][-2:] == [STOPPED, NODE_KEPT])
            self.check(not any("Ошибка" in l for l in lines), "reconnect %d stopped without an error" % (i + 1),
                       repr(lines[-4:]))
            self.bridge_wait(lambda l: l == "closed", 30)
            self.bridge.wait(timeout=30)
        log("   reconnect times: " + ", ".join("%.2f s" % t for t in times))
        self.figures["reconnect_s"] = sorted(times)[len(times) // 2]
        self.figures["reconnect_spread"] = (min(times), max(times))
        try:
            gui.wait_for("the doubles' tables to empty", lambda: self.empty(self.records()), 30)
        except gui.Failure:
            pass
        self.check(self.empty(self.records()), "nothing of the reconnects is left in the doubles' tables")

    def watch_rate(self, app, what, index, proc):
        """While `proc` moves data, the log window's traffic line shows a
        non-zero rate in its direction (`index` 0 down, 1 up); the rate is
        over the last seconds, so it still shows just after the end."""
        seen = []

        def moving(lt):
            live = traffic(lt[1])
            if live:
                seen.append(live[index])
            return live is not None and live[index] > 0

        try:
            self.wait_log(app, "a non-zero %s rate" % what, moving, timeout=120)
            self.ok("the throughput line shows a non-zero %s rate during the transfer" % what)
            if index == 0:
                self.gui.screenshot("vardel-e2e-throughput")
                shot = os.path.join(self.args.out, "vardel-e2e-throughput.png")
                x, y, w, h = self.gui.geometry(app.main.wid)
                subprocess.run(["convert", shot, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", shot], check=True,
                               timeout=60)
        except gui.Failure:
            self.check(False, "the throughput line shows a non-zero %s rate during the transfer" % what,
                       "rates seen %r, transfer %s" % (seen, "ended" if proc.poll() is not None else "running"))

    def copy_link(self, app):
        for _ in range(3):
            app.s.clear_clipboard()
            app.main.click(372, 570)  # "Скопировать ссылку"
            try:
                return gui.wait_for("the link on the clipboard", app.s.copied, 5)
            except gui.Failure:
                continue
        raise Failure("the link never reached the clipboard")

    def cleanup(self):
        if self.gui:
            self.gui.stop()
        for _, p in reversed(self.procs):
            self.stop(p)
        if self.net_up:
            self.run("bash", TESTNET, "down", timeout=90)
            if not os.environ.get("VARDEL_TEST_TESTNET_DIR"):
                shutil.rmtree(os.environ["VARDEL_TESTNET_DIR"], ignore_errors=True)
        shutil.rmtree(self.work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--prefix-template", required=True)
    parser.add_argument("--keep-network", action="store_true", help="use the running test network as it is")
    parser.add_argument("--figures", action="store_true", help="print the connect time and transfer rates")
    args = parser.parse_args()
    if os.geteuid() != 0 or subprocess.run(["ip", "netns", "list"], capture_output=True).returncode != 0:
        print("SKIP: needs root and network namespaces")
        return 77
    if not os.path.exists(args.exe):
        print("SKIP: the windows build's %s is absent: build it with "
              "cmake --build --preset windows --target vardel_e2e_exe" % args.exe)
        return 77
    os.makedirs(args.out, exist_ok=True)
    t = Test(args)
    try:
        t.scenario()
    except Exception as e:  # noqa: BLE001 - any failure ends the test with its story
        t.failed += 1
        try:
            if t.gui:
                t.gui.screenshot("e2e-failure")
        except Exception:  # noqa: BLE001
            pass
        traceback.print_exc()
        log("FAIL: " + str(e))
        try:
            with open(os.path.join(t.work, "records.txt"), encoding="utf-8") as f:
                for line in f.read().splitlines():
                    log("   records: " + line)
        except OSError:
            pass
    finally:
        t.cleanup()
    if args.figures and t.figures:
        f = t.figures
        log("FIGURES: connect %.1f s, download %.1f MB/s, upload %.1f MB/s" % (
            f.get("connect_s", 0), f.get("down_mbs", 0), f.get("up_mbs", 0)))
        if "reconnect_s" in f:
            log("FIGURES: reconnect within the minute, median of %d %.2f s (%.2f–%.2f s)" % (
                RECONNECTS, f["reconnect_s"], *f["reconnect_spread"]))
    if t.failed == 0 and hasattr(t, "screenshot_path"):
        log("SCREENSHOT: " + t.screenshot_path)
    log("%d passed, %d failed" % (t.passed, t.failed))
    return 1 if t.failed else 0


if __name__ == "__main__":
    sys.exit(main())
