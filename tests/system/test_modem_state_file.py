"""The modem peer's state file, which the tests read for the data call, under writers on several
threads: the AT port's thread saves the NV memory (and with it the state), the network's timers
and the control commands save the data call. Whatever the interleaving, the file ends as the
model stands, and no writer fails."""

import json
import os
import shutil
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sim"))
from peers.modem.model import ModemModel  # noqa: E402


class StateFile(unittest.TestCase):
    ROUNDS = 300

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="iot-modem-state-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.model = ModemModel(self.dir)

    def test_concurrent_saves_leave_the_latest_state(self):
        model = self.model
        errors = []

        def run(fn):
            try:
                for _ in range(self.ROUNDS):
                    fn()
            except Exception as e:  # a writer that fails is the fault this test is about
                errors.append(repr(e))

        def call_changes():
            state = "up" if model.data_call.get("state") != "up" else "connecting"
            model.data_call = {"connected": state == "up", "state": state}
            model.save_state()

        writers = [threading.Thread(target=run, args=(model.save,)),
                   threading.Thread(target=run, args=(call_changes,))]
        for t in writers:
            t.start()
        for t in writers:
            t.join()
        self.assertEqual(errors, [])
        model.data_call = {"connected": True, "state": "up"}
        model.save_state()
        with open(model.state_path) as f:
            self.assertEqual(json.load(f)["data_call"], model.data_call)


if __name__ == "__main__":
    unittest.main()
