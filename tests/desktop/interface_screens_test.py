#!/usr/bin/python3
"""The product program's real window on screens a person meets first: the connect control after a start with a
node stored, with a self-hosted tunnel stored with anonymity on, and the discovery tab with an address that is not
http(s) or a page that cannot be reached. The interface reads its service, configuration, node lists and cloud
answers from the recording fake service; clicks are made where a person clicks, and what the interface did is read
from the requests it sent and from screenshots.

Run under `xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- interface_screens_test.py <case> --app
<zelto-desktop> --out <folder>`."""
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import desktop_test as desktop  # noqa: E402
from desktop_test import PATIENCE, Failure, check, control_actions, count_action, run, wait_until  # noqa: E402

# Within the 388x864 client area at 100 %: the round connect control's centre, and the bottom bar's
# "Discover" item (the fourth of five).
CONNECT_BUTTON = (194, 113)
DISCOVER_TAB = (271, 840)
# The middle of a tab's content: clear of the floating feedback button and of the bottom bar.
TAB_AREA = (60, 150, 388, 740)
DISCOVER_ITEM = (236, 820, 306, 860)
PRIMARY_BLUE = "rgb(25,118,210)"

TOKYO = {"id": 1, "name": "Tokyo 1", "domain": "jp1.nodes.zelto.test", "port": 443,
         "node": {"ipv4": "198.51.100.11", "country": "JP", "load": 20}}
MEMBER = {"uuid": "u-1", "expiredAt": 4102444800, "loginIdentifies": [{"type": "email", "value": "m@example.test"}]}
TUNNELS_PATH = "/api/tunnels?protocol=j6wss"


def base_config(active_tunnel):
    return {"version": 4, "socks5": {"listen_at": "127.0.0.1:1080"}, "j6": {"active_tunnel": active_tunnel},
            "proxy_rule": "cn_whitelist", "filter": {"enabled": False, "allowed_macs": [], "default_action": "direct"}}


def cloud_requests(session, path):
    return [r for r in session.requests() if r["path"] == "/api/exec" and f'"{path}"' in r["body"]]


def use_language(session, language):
    """A fresh home whose system language is `language` for the next start of the program."""
    # A home of its own: the web view keeps the language it last showed.
    subprocess.run(["rm", "-rf", session.home], check=True)
    os.makedirs(session.home)
    # The web view takes its language from the C library's locale; the locale is built here, for this run only.
    name_ = {"zh-CN": "zh_CN", "en-US": "en_US", "ja": "ja_JP"}[language] + ".UTF-8"
    locales = os.path.join(session.out, "locales")
    if not os.path.isdir(os.path.join(locales, name_)):
        os.makedirs(locales, exist_ok=True)
        subprocess.run(["localedef", "-i", name_.split(".")[0], "-f", "UTF-8", os.path.join(locales, name_)],
                       check=True, capture_output=True)
    session.env.update(LOCPATH=locales, LANG=name_, LANGUAGE="")


def start_in_language(session, language, scenario, name):
    """The program in a fresh home whose system language is `language`; returns (app, window) once the
    interface has pushed that language to the program and the window shows."""
    use_language(session, language)
    service = session.start_service(scenario=scenario)
    app = session.start_app(log_name=f"app-{name}-{language}.log")
    locale = wait_until(lambda: re.search(r"\[zelto_desktop\] Setting locale to: (\S+)$", session.log_text(), re.M),
                        PATIENCE, "the interface's locale")
    check(locale.group(1) == language, f"interface language {locale.group(1)}, expected {language}")
    window = wait_until(session.visible_window, PATIENCE, "the visible window")
    return service, app, window


def screenshot(window, path):
    subprocess.run(["import", "-window", window, path], check=True)
    return path


def click(window, x, y):
    subprocess.run(["xdotool", "mousemove", "--window", window, str(x), str(y), "click", "1"], check=True)
    # Away again: under the pointer the connect control changes its look.
    subprocess.run(["xdotool", "mousemove", "--window", window, "194", "700"], check=True)


def click_until_started(session, window, what):
    """Presses the connect control until the interface sends "start" (it may not have drawn its lists yet at the
    first press); a control that stays disabled never sends it."""
    def started():
        click(window, *CONNECT_BUTTON)
        return wait_for_quiet(lambda: count_action(session, "start") > 0, 1.5)
    wait_until(started, PATIENCE, f"a press on the connect control to send start ({what})")


def wait_for_quiet(predicate, seconds):
    try:
        return wait_until(predicate, seconds, "")
    except Failure:
        return False


def finish(session, service, app):
    code, _ = desktop.exit_gracefully(session, app)
    check(code == 0, "exit code %d" % code)
    service.kill()
    service.wait()


def case_stored_node(session):
    """A member's stored cloud node, after a start in each of three languages: the list marks it and a press on
    the control starts it."""
    active = {"id": "1", "name": "Tokyo 1", "url": "j6wss://jp1.nodes.zelto.test?addrs=198.51.100.11:443"}
    for language in ("zh-CN", "en-US", "ja"):
        scenario = {"config": base_config(active), "self_hosted": [],
                    "cloud": {"/api/user/info": MEMBER, TUNNELS_PATH: {"items": [TOKYO]}}}
        service, app, window = start_in_language(session, language, scenario, "stored")
        wait_until(lambda: cloud_requests(session, TUNNELS_PATH), PATIENCE, "the cloud node list request")
        click_until_started(session, window, language)
        screenshot(window, os.path.join(session.out, f"stored-node-{language}.png"))
        check(count_action(session, "set_config") == 0, "the press stored a node of its own")
        print(f"{language}: control actions {[name for name, _ in control_actions(session)]}")
        finish(session, service, app)


def case_anonymity_tunnel(session):
    """A guest's self-hosted tunnel stored with anonymity on (as the switch stores it): the list marks it and the
    control starts it."""
    listed = {"id": "s1", "name": "Home", "url": "j6wss://home.example.test?addrs=192.0.2.7:443"}
    stored = dict(listed, url=listed["url"] + "&anonymity=1")
    scenario = {"config": base_config(stored), "self_hosted": [listed], "cloud": {}}
    service, app, window = start_in_language(session, "en-US", scenario, "anonymity")
    wait_until(lambda: count_action(session, "get_self_hosted_tunnels") > 0, PATIENCE, "the self-hosted list request")
    click_until_started(session, window, "anonymity on")
    screenshot(window, os.path.join(session.out, "anonymity-tunnel.png"))
    finish(session, service, app)


def crop(area):
    x0, y0, x1, y1 = area
    return ["-crop", f"{x1 - x0}x{y1 - y0}+{x0}+{y0}", "+repage"]


def dark_pixels(shot, area=TAB_AREA):
    """How many pixels of the area are as dark as text (the error state's title; a blank frame has none)."""
    histogram = run("convert", shot, *crop(area), "-colorspace", "Gray", "-threshold", "40%", "-format", "%c",
                    "histogram:info:-")
    return sum(int(line.split(":")[0]) for line in histogram.splitlines() if "(0)" in line or "black" in line)


def colour_box(shot, area, colour):
    """The bounding box (x, y, width, height) of the pixels of that colour in the area, or None."""
    text = run("convert", shot, *crop(area), "-fuzz", "8%", "-fill", "black", "+opaque", colour, "-fill", "white",
               "-opaque", colour, "-bordercolor", "black", "-border", "1", "-trim", "-format", "%w %h %X %Y", "info:")
    try:
        w, h, x, y = (int(v) for v in text.replace("+", " ").split())
    except ValueError:
        return None
    return (area[0] + x - 1, area[1] + y - 1, w, h) if w > 1 and h > 1 else None


def blue_button_centre(shot):
    """The centre of the primary-blue filled button in the tab (the error state's Retry), or None."""
    box = colour_box(shot, TAB_AREA, PRIMARY_BLUE)
    if not box or box[2] < 40 or box[3] < 20:
        return None
    return box[0] + box[2] // 2, box[1] + box[3] // 2


def open_discover(window, shot):
    """Presses the bottom bar's Discover item until it shows as the selected one."""
    def selected():
        click(window, *DISCOVER_TAB)
        return wait_for_quiet(lambda: colour_box(screenshot(window, shot), DISCOVER_ITEM, "rgb(21,101,192)"), 1.5)
    wait_until(selected, PATIENCE, "the Discover tab")


def green_page_shown(shot):
    """The middle of the tab shows the stand-in's green page."""
    pixel = run("convert", shot, "-format", "%[pixel:p{194,400}]", "info:").strip()
    return pixel.endswith("(0,160,0)")


def case_discover_frame(session):
    # An address that is not http(s) never becomes the frame: the error state shows and nothing of it runs.
    config = {"appLinks": {"baseURL": "javascript:fetch('http://localhost:1777/ran-in-frame')//",
                           "discoveryPath": "/discovery"}}
    scenario = {"config": base_config(None), "cloud": {"/api/app/config": config}}
    service, app, window = start_in_language(session, "en-US", scenario, "discover-js")
    wait_until(lambda: cloud_requests(session, "/api/app/config"), PATIENCE, "the cloud configuration request")
    shot = os.path.join(session.out, "discover-refused.png")
    open_discover(window, shot)
    wait_until(lambda: dark_pixels(screenshot(window, shot)) > 100, PATIENCE,
               "the error state for a javascript: address")
    check(not any(r["path"] == "/ran-in-frame" for r in session.requests()), "the javascript: address ran")
    finish(session, service, app)

    # A page that does not come: the error state with a retry after 15 s; Retry loads the page (which the web
    # view may take from the first request, answered at last after 20 s).
    config = {"appLinks": {"baseURL": "http://localhost:1777", "discoveryPath": "/discovery-stalls"}}
    scenario = {"config": base_config(None), "cloud": {"/api/app/config": config}, "stall": {"/discovery-stalls": 20}}
    service, app, window = start_in_language(session, "ja", scenario, "discover-stall")
    wait_until(lambda: cloud_requests(session, "/api/app/config"), PATIENCE, "the cloud configuration request")
    open_discover(window, os.path.join(session.out, "discover-tab.png"))
    wait_until(lambda: any(r["path"] == "/discovery-stalls" for r in session.requests()), PATIENCE,
               "the frame's request")
    shot = os.path.join(session.out, "discover-unreachable.png")
    retry = wait_until(lambda: blue_button_centre(screenshot(window, shot)), PATIENCE, "the error state with its retry")
    click(window, *retry)
    shot = os.path.join(session.out, "discover-retried.png")
    wait_until(lambda: green_page_shown(screenshot(window, shot)), PATIENCE, "the page after Retry")
    finish(session, service, app)


def green_share(shot, area):
    """The share (0..1) of the area's pixels, averaged into 20x20 cells, that are the connected control's green."""
    text = run("convert", shot, *crop(area), "-scale", "20x20!", "txt:-")
    cells = [tuple(int(m.group(1)[i:i + 2], 16) for i in (0, 2, 4)) for m in re.finditer(r" #([0-9A-F]{6})", text)]
    return sum(g > r + 40 and g > b + 40 for r, g, b in cells) / max(1, len(cells))


CONTROL_AREA = (104, 30, 284, 250)  # the round control, with or without the service bar above it
ERROR_ICON = (150, 80, 270, 220)  # the service-error page's red icon


def case_service_outage(session):
    """The service goes away and comes back: the control stops reading the last state (no "Connected" green);
    the bar's Resolve opens the service-error page, which goes back by itself once the service answers."""
    listed = {"id": "s1", "name": "Home", "url": "j6wss://home.example.test?addrs=192.0.2.7:443"}
    scenario = {"config": base_config(listed), "self_hosted": [listed], "cloud": {}, "state": "connected"}
    service, app, window = start_in_language(session, "en-US", scenario, "outage")
    shot = os.path.join(session.out, "outage.png")
    wait_until(lambda: green_share(screenshot(window, shot), CONTROL_AREA) > 0.2, PATIENCE,
               "the control reading Connected")
    screenshot(window, os.path.join(session.out, "outage-before.png"))

    service.kill()
    service.wait()
    stopped = time.monotonic()
    # Until the bar shows (10 s), then a little longer: the control never shows the connected green.
    resolve = None
    while resolve is None or time.monotonic() - stopped < 13:
        check(time.monotonic() - stopped < 25, "no service bar with its Resolve link")
        screenshot(window, shot)
        green = green_share(shot, CONTROL_AREA)
        check(green == 0 or time.monotonic() - stopped < 2.5,
              "the control still reads Connected %.1f s into the outage" % (time.monotonic() - stopped))
        resolve = resolve or colour_box(shot, (250, 0, 388, 40), "rgb(220,38,38)")
        time.sleep(0.3)
    screenshot(window, os.path.join(session.out, "outage-dashboard.png"))
    click(window, resolve[0] + resolve[2] // 2, resolve[1] + resolve[3] // 2)
    error_icon = lambda: colour_box(screenshot(window, shot), ERROR_ICON, "rgb(211,47,47)")  # noqa: E731
    wait_until(error_icon, PATIENCE, "the service-error page")
    screenshot(window, os.path.join(session.out, "outage-service-error.png"))

    service = session.start_service(scenario=scenario)
    started = time.monotonic()
    wait_until(lambda: not error_icon() and green_share(shot, CONTROL_AREA) > 0.2, 5,
               "the connection screen back within 5 s of the service's return")
    print("back on the connection screen %.1f s after the service answered again" % (time.monotonic() - started))
    screenshot(window, os.path.join(session.out, "outage-after.png"))
    finish(session, service, app)


CASES = {"stored_node": case_stored_node, "anonymity_tunnel": case_anonymity_tunnel,
         "discover_frame": case_discover_frame, "service_outage": case_service_outage}

if __name__ == "__main__":
    sys.exit(desktop.main(CASES))
