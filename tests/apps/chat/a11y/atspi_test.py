#!/usr/bin/python3
# The window as a screen reader meets it: the real program on an X server of its own, its
# accessibility tree served on a real AT-SPI bus, read and listened to through pyatspi.
#
#   dbus-run-session -- atspi_test.py PROGRAM DOC_TOOL
#
# Checks that browsing from the application finds its window; that each Tab raises a focus
# event naming the control it reached; that pressing a channel selects it; that a message
# arriving from outside the window raises a children-changed event on the list and is
# announced; and that in a call the microphone switch says whether it is muted.

import os
import shutil
import subprocess
import sys
import tempfile
import time


def fail(why):
    print("FAIL:", why)
    sys.exit(1)


def start_x():
    read, write = os.pipe()
    x = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                         pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read, 16)
        if not chunk:
            fail("the X server did not start")
        number += chunk
    os.close(read)
    return x, ":" + number.decode().strip()


def main():
    program, doc_tool = sys.argv[1], sys.argv[2]
    x, display = start_x()
    scratch = tempfile.mkdtemp()
    procs = [x]
    try:
        runtime = os.path.join(scratch, "runtime")
        os.mkdir(runtime, 0o700)
        data = os.path.join(scratch, "data")
        os.mkdir(data)
        workspace = os.path.join(data, "workspace.automerge")
        subprocess.run([doc_tool, "seed", workspace, "demo"], check=True, stdout=subprocess.DEVNULL)
        env = dict(os.environ, DISPLAY=display, XDG_RUNTIME_DIR=runtime, RUVO_CHAT_DATA=data,
                   QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1",
                   NO_AT_BRIDGE="0")
        # Under the address sanitizer, strict string checks take libxkbcommon-x11's bounded
        # strndup of a keymap name for an overflow; the program's own checks all stay on.
        if "ASAN_OPTIONS" in env:
            env["ASAN_OPTIONS"] = ":".join(o for o in env["ASAN_OPTIONS"].split(":") if not o.startswith("strict_string_checks"))
        os.environ.update(DISPLAY=display)
        procs.append(subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(0.5)
        procs.append(subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

        import pyatspi
        from gi.repository import GLib

        # The application's node lists its window.
        frame = None
        until = time.monotonic() + 20
        while frame is None and time.monotonic() < until:
            desktop = pyatspi.Registry.getDesktop(0)
            for app in desktop:
                if app is not None and app.name == "io.ruvo.chat" and app.childCount > 0:
                    frame = app[0]
            if frame is None:
                time.sleep(0.2)
        if frame is None:
            fail("the application's node on the bus lists no window")
        if frame.getRoleName() != "frame" or frame.name != "Chat" or frame.childCount < 10:
            fail("the window reads as %s %r with %d children" % (frame.getRoleName(), frame.name, frame.childCount))

        # Tab, and listen: each press is answered by a focus event naming a control.
        focused = []

        def heard(event):
            if event.type.startswith("focus"):
                focused.append((event.source.getRoleName(), event.source.name))

        pyatspi.Registry.registerEventListener(heard, "focus:")
        subprocess.run(["xdotool", "mousemove", "640", "400", "click", "1"], check=True)
        presses = 4
        state = {"sent": 0}

        def press():
            if state["sent"] < presses:
                state["sent"] += 1
                subprocess.run(["xdotool", "key", "Tab"], check=True)
                return True
            pyatspi.Registry.stop()
            return False

        GLib.timeout_add(600, press)
        pyatspi.Registry.start()
        print("focus events:", focused)
        if len(focused) < presses:
            fail("%d Tabs raised %d focus events" % (presses, len(focused)))
        for role, name in focused:
            if not name:
                fail("a focus event named nothing (%s)" % role)
        if len(set(focused[-presses:])) != presses:
            fail("the Tabs did not each reach a new control")

        def find(node, test):
            if test(node):
                return node
            for i in range(node.childCount):
                found = find(node[i], test)
                if found is not None:
                    return found
            return None

        def wait_for(check, what, seconds=5):
            until = time.monotonic() + seconds
            while time.monotonic() < until:
                if check():
                    return
                time.sleep(0.1)
            fail(what)

        # Pressing a channel opens it, and the list says which is open.
        general = find(frame, lambda n: n.getRoleName() == "list item" and "general" in n.name)
        if general is None:
            fail("no channel item for #general")
        general.queryAction().doAction(0)
        wait_for(lambda: general.getState().contains(pyatspi.STATE_SELECTED), "#general pressed but not selected")

        # A message arriving from outside the window (as another person's would) is told: the
        # message list's children change.
        added, shown = [], []

        def children(event):
            if event.type.startswith("object:children-changed:add"):
                added.append((event.source.getRoleName(), event.source.name))
            if event.type.startswith("object:state-changed:showing") and event.detail1:
                shown.append((event.source.getRoleName(), event.source.name))

        pyatspi.Registry.registerEventListener(children, "object:children-changed", "object:state-changed:showing")
        time.sleep(0.3)
        subprocess.run([doc_tool, "invoke", workspace, "chat.channel:c_general", "post", "Hello from the bus",
                        "--as", "u_aria"], check=True, env=env, stdout=subprocess.DEVNULL)
        GLib.timeout_add(1500, lambda: pyatspi.Registry.stop())
        pyatspi.Registry.start()
        print("children added:", added)
        if ("list", "Messages") not in added:
            fail("a message arrived and the list's children did not change")
        message = find(frame, lambda n: n.getRoleName() == "list item" and "Hello from the bus" in n.name)
        if message is None:
            fail("the arrived message is not in the list")
        # ... and said: a notification shows with its author and text.
        print("shown:", shown)
        if not any(role == "notification" and "Hello from the bus" in name and ":" in name for role, name in shown):
            fail("the arrived message was not announced")

        # In a call, the mute switch says whether the microphone is off.
        lounge = find(frame, lambda n: n.getRoleName() == "list item" and "🔊" in n.name)
        if lounge is None:
            fail("no voice channel item")
        lounge.queryAction().doAction(0)
        mute = [None]

        def find_mute():
            mute[0] = find(frame, lambda n: n.getRoleName() == "check box" and "icrophone" in n.name)
            return mute[0] is not None

        wait_for(find_mute, "joined a call and found no microphone switch")
        if mute[0].getState().contains(pyatspi.STATE_CHECKED):
            fail("the microphone reads as off before it was muted")
        mute[0].queryAction().doAction(0)
        wait_for(lambda: mute[0].getState().contains(pyatspi.STATE_CHECKED), "muted, and the switch does not say so")
        mute[0].queryAction().doAction(0)
        wait_for(lambda: not mute[0].getState().contains(pyatspi.STATE_CHECKED), "unmuted, and the switch still says off")
        print("PASS")
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(scratch, ignore_errors=True)


main()
