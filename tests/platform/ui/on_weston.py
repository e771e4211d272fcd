#!/usr/bin/python3
# Runs a program as a Wayland client of a headless weston of its own:
#
#   on_weston.py PROGRAM [ARGS...]
#
# The compositor lives in a private runtime directory and goes with the program; the
# program's exit status is this script's.

import os
import shutil
import subprocess
import sys
import tempfile
import time


def main():
    runtime = tempfile.mkdtemp()
    os.chmod(runtime, 0o700)
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
    weston = subprocess.Popen(["weston", "--backend=headless-backend.so", "--socket=wayland-test", "--idle-time=0",
                               "--width=1600", "--height=1000"], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        socket = os.path.join(runtime, "wayland-test")
        until = time.monotonic() + 20
        while not os.path.exists(socket):
            if weston.poll() is not None or time.monotonic() > until:
                print("weston did not start")
                return 1
            time.sleep(0.05)
        env.update(WAYLAND_DISPLAY="wayland-test", QT_QPA_PLATFORM="wayland")
        return subprocess.run(sys.argv[1:], env=env).returncode
    finally:
        weston.terminate()
        try:
            weston.wait(5)
        except subprocess.TimeoutExpired:
            weston.kill()
        shutil.rmtree(runtime, ignore_errors=True)


sys.exit(main())
