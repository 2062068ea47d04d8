#!/usr/bin/env python3
"""scripts/check-layers on two small trees: one whose includes all run downwards (the service
core on the workers, the workers on the workers' base, the integrations and the GUI), one with an
upward include of each kind (a header, a source with an odd #include spelling, the run modes
reaching the service host, the GUI reaching an integration, a worker and the workers' base
reaching the service core above them)."""

import subprocess
import sys
import unittest

SCRIPT, DATA = sys.argv[1], sys.argv[2]


def check(tree):
    done = subprocess.run([SCRIPT, f"{DATA}/layers/{tree}"], capture_output=True, text=True)
    return done.returncode, done.stdout.splitlines()


class CheckLayers(unittest.TestCase):
    def test_downward_includes_pass(self):
        self.assertEqual(check("clean"), (0, []))

    def test_each_upward_include_is_named(self):
        code, lines = check("upward")
        self.assertEqual(code, 1)
        self.assertEqual(lines, [
            "gui/Gui.h:2: includes integrations/headset/HeadsetDevice.h: "
            "gui sits below integrations",
            "logging/Log.h:2: includes utils/Strings.h: logging sits below utils",
            "service/RunModes.cpp:2: includes win/service/Host.h: service sits below win",
            "service/websocket/worker/Worker.h:3: includes service/websocket/Parser.h: "
            "service/websocket/worker sits below service",
            "utils/Strings.cpp:3: includes common/FsUtils.h: utils sits below common",
            "workers/fax/FaxWorker.cpp:2: includes service/crash/DumpSenderClient.h: "
            "workers sits below service",
            "6 upward include(s); the layer order is in README.md's layout table",
        ])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
