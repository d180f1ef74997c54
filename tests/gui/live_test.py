#!/usr/bin/env python3
"""The connection's live figures and profile links in Vardel-test.exe under
Wine and Xvfb (the gui test's display, prefix and window helpers), at 96 and
then 144 DPI:

  - while connected, the line under the status line shows the throughput and
    the peers up; the log window's section between the events and the
    diagnostics shows the same line and each peer (the doubles' session
    moves 2,4 МБ/с down and 180 КБ/с up over three peers, two of them up);
  - "Скопировать ссылку" puts the selected profile's link on the clipboard;
    "Вставить ссылку" in the add-profile window fills the fields from it, and
    saving gives the same profile (its link is the same); a bad link or a
    clipboard without one gets a box naming what is wrong, and nothing is
    saved;
  - a failed run leaves the first line of its error under the status line,
    in muted text, cut with "…" to the window's width, until the next
    connect; a click on it opens the log window.

Screenshots (live-<dpi>-connected, live-<dpi>-log-peers, live-<dpi>-failed)
stay in the output folder. Every wait is bounded; every process is ended by
PID.
"""
import argparse
import os
import re
import subprocess
import sys
import traceback

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gui_test as gui  # noqa: E402

THROUGHPUT = "↓ 2,4 МБ/с  ↑ 180 КБ/с  ·  пиры 2 из 3"
PEER_LINES = [
    re.compile(r"quic://192\.0\.2\.3:7003  подключён  RTT 31 мс  ↓ [\d,]+ [КМ]?Б  ↑ [\d,]+ [КМ]?Б$"),
    re.compile(r"tcp://192\.0\.2\.2:7001  не подключён$"),
    re.compile(r"tls://192\.0\.2\.1:7002  подключён  RTT 12 мс  ↓ [\d,]+ [КМ]?Б  ↑ [\d,]+ [КМ]?Б$"),
]
LINE_BOX = (25, 166, 410, 20)  # the line under the status line, design units
COPY_LINK = (370, 570)         # "Скопировать ссылку", beside "Удалить"
PASTE_LINK = (352, 36)         # "Вставить ссылку" in the add-profile window


def section(text):
    """The log's traffic section: its throughput line and peer lines."""
    text = text.replace("\r\n", "\n")
    part = text.split("\n\nТрафик: ", 1)
    if len(part) < 2:
        return None
    body = part[1].split("\n\nДиагностика VPN:\n")[0].split("\n")
    gui.check(body[1] == "Пиры Yggdrasil:", "the peers heading: %r" % body[:3])
    return body[0], body[2:]


def keep(s, name, wid):
    """The screenshot `name` cut to the X window `wid`, once its pixels are checked."""
    shot = os.path.join(s.out, name + ".png")
    x, y, w, h = s.geometry(wid)
    subprocess.run(["convert", shot, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", shot], check=True,
                   timeout=60)


def log_painted(s, name, wid, scale):
    """A screenshot of the log window once its buttons and some 15 lines of
    text (events, section, diagnostics) are drawn."""
    img = s.screenshot(name)
    x, y, w, h = s.geometry(wid)
    left, top = x + w - gui.scaled(760, scale), y + h - gui.scaled(500, scale)
    if img.at(left + gui.scaled(30, scale), top + gui.scaled(463, scale)) == (0, 0, 0):
        return False  # the buttons are not drawn yet
    rows = 0
    for py in range(top + gui.scaled(20, scale), top + gui.scaled(420, scale)):
        rows += any(gui.near(img.at(px, py), (236, 249, 250), 60)
                    for px in range(left + gui.scaled(20, scale), left + gui.scaled(300, scale), 2))
    return rows >= gui.scaled(120, scale)


def copy_link(app):
    """Clicks "Скопировать ссылку"; Wine hands the clipboard to X on its own
    time, so a copy that does not arrive is tried again (as the gui test's
    log copy is)."""
    for _ in range(3):
        app.s.clear_clipboard()
        app.main.click(*COPY_LINK)
        try:
            return gui.wait_for("the link on the clipboard", app.s.copied, 5)
        except gui.Failure:
            continue
    raise gui.Failure("the link never reached the clipboard")


def paste_into_add(app, clipboard):
    """Opens the add-profile window and presses "Вставить ссылку" with
    `clipboard` on the clipboard; the window's id."""
    wid = app.open_add()
    app.s.offer_clipboard(clipboard)
    app.click_add(wid, *PASTE_LINK)
    return wid


def scenario(s, scale, report):
    dpi = int(96 * scale)
    app = gui.App(s, scale)
    if not app.s.windows(gui.MAIN_TITLE):
        raise gui.Failure("no main window")
    tag = "live-%d" % dpi
    name = "live%d" % dpi
    app.add_profile(name)

    # Connected: the line under the status line and the log's section.
    app.main.key("F5")
    app.wait_state(connected=True)
    lines, text = app.wait_log("the traffic section with rates",
                               lambda lt: (section(lt[1]) or ("",))[0] == THROUGHPUT, 30)
    throughput, peers = section(text)
    gui.check(len(peers) == 3 and all(p.match(l) for p, l in zip(PEER_LINES, peers)), "peer lines: %r" % peers)
    gui.check(lines[-1] == "Подключено", "the events end with the connection: %r" % lines[-3:])
    gui.check("\n\nДиагностика VPN:\nВстроенный адрес: 200:db8::5\nreads=" in text.replace("\r\n", "\n"),
              "the diagnostics keep their form after the section")
    img = app.main.shot(tag + "-connected")
    app.main.check_state(img, "%s connected" % tag, connected=True, busy=True)
    got = app.main.text_colour(img, *LINE_BOX)
    gui.check(gui.near(got, gui.MUTED, 40), "%s: throughput line colour %s" % (tag, got))
    keep(s, tag + "-connected", app.main.wid)
    # The log window with its peers section, for the eye.
    app.main.key("ctrl+l")
    wid = s.window(gui.LOG_TITLE)
    gui.wait_for("the log window painted with its section", lambda: log_painted(s, tag + "-log-peers", wid, scale), 20,
                 interval=0.5)
    keep(s, tag + "-log-peers", wid)
    s.key(wid, "Escape")
    s.gone(gui.LOG_TITLE)

    # The link of the selected profile, copied while connected too.
    link = copy_link(app)
    gui.check(link.startswith("vardel://[200::1]:1080?name=%s&peer=" % name), "copied link: %r" % link)
    lines, _ = app.log_lines()
    gui.check(lines[-1] == "Ссылка на профиль «%s» скопирована" % name, "log after the copy: %r" % lines[-2:])

    app.main.key("Escape")
    app.wait_state(connected=False)
    img = app.main.shot(tag + "-stopped")
    gui.check(app.main.box_colours(img, 30, 170, 400, 10) == {gui.BACKGROUND}, tag + ": the line went with the run")

    # Bad links are refused with what is wrong; nothing is saved.
    for clipboard, message in (
            ("vardel://[200::1]?name=x&peer=tcp://192.0.2.1:7001", "Не удалось прочитать ссылку: в ссылке нет порта прокси"),
            ("https://example.org/", "Не удалось прочитать ссылку: ссылка должна начинаться с vardel://"),
            ("   ", "В буфере обмена нет ссылки на профиль.")):
        wid = paste_into_add(app, clipboard)
        app.expect_box(message)
        s.key(wid, "Escape")
        s.gone(gui.ADD_TITLE)
    lines, _ = app.log_lines()
    gui.check(not any(l.startswith("Добавлен профиль: ") for l in lines[lines.index("Соединение остановлено"):]),
              "a bad link saved a profile: %r" % lines[-4:])

    # The copied link pasted into the add window gives the same profile.
    renamed = link.replace("name=%s&" % name, "name=%s-copy&" % name)
    wid = paste_into_add(app, renamed)
    app.save_add(wid, "peers")
    s.gone(gui.ADD_TITLE)
    lines, _ = app.log_lines()
    gui.check(lines[-1] == "Добавлен профиль: %s-copy" % name, "log after pasting: %r" % lines[-2:])
    again = copy_link(app)  # the new profile is the selected one
    gui.check(again == renamed, "the pasted profile's link %r, want %r" % (again, renamed))

    # A failed run leaves its reason under the status line until the next
    # connect; a click on it opens the log window.
    app.add_profile(name + "-fail", port="1083")  # a reason wider than the window
    app.main.key("F5")
    app.wait_log("the failure", lambda lt: "\n\nОшибка: " in lt[1])
    app.wait_state(connected=False)
    img = app.main.shot(tag + "-failed")
    app.main.check_state(img, "%s failed" % tag, connected=False, busy=False)
    got = app.main.text_colour(img, *LINE_BOX)
    gui.check(gui.near(got, gui.MUTED, 40), "%s: failure reason colour %s" % (tag, got))
    # Cut to the line's box: text up to its right end, nothing beyond it.
    gui.check(gui.near(app.main.text_colour(img, 380, 166, 55, 20), gui.MUTED, 40), tag + ": the cut reason is short")
    gui.check(app.main.box_colours(img, 0, 166, 24, 20) | app.main.box_colours(img, 436, 166, 24, 20)
              == {gui.BACKGROUND}, tag + ": the reason runs past its box")
    keep(s, tag + "-failed", app.main.wid)
    app.main.click(230, 176)
    s.key(s.window(gui.LOG_TITLE), "Escape")
    s.gone(gui.LOG_TITLE)
    # The next connect clears it: the profile before is the working one.
    box = app.main.point(230, 523)
    s.click(*box)
    s.key(app.main.wid, "Up", "Return")
    app.main.key("F5")
    app.wait_state(connected=True)
    app.main.key("Escape")
    app.wait_state(connected=False)
    img = app.main.shot(tag + "-after-reconnect")
    gui.check(app.main.box_colours(img, 30, 170, 400, 10) == {gui.BACKGROUND}, tag + ": the reason stayed")
    app.close()
    report.append("%d DPI: throughput %r, %d peers, link %s" % (dpi, throughput, len(peers), link))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--prefix-template", required=True)
    parser.add_argument("--power-resume", default="")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    s = gui.Session(args)
    report = []
    try:
        s.start()
        scenario(s, 1.0, report)
        s.set_dpi(144)
        scenario(s, 1.5, report)
    except Exception as e:  # noqa: BLE001 - any failure ends the test with its story
        try:
            s.screenshot("live-failure")
        except Exception:  # noqa: BLE001
            pass
        traceback.print_exc()
        print("FAILED:", e)
        return 1
    finally:
        for line in report:
            print(line)
        s.stop()
    print("live gui test passed; screenshots in", args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
