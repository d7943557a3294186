# Records how long each step of a play takes (wall time from its start to the next step's start,
# added up over the batches of a serial play) to the list in the JSON file $KS_TASK_TIMES (one entry per run): used by
# bench/fleet-scale to find where a fleet's time goes.
import json
import os
import time

from ansible.plugins.callback import CallbackBase

DOCUMENTATION = """
name: ks_task_times
type: aggregate
short_description: the wall time of each step, for bench/fleet-scale
description: "Adds the seconds of each step to the list in the file named by KS_TASK_TIMES at the end of the play."
"""


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "ks_task_times"
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self):
        super().__init__()
        self.times, self.current, self.started = {}, None, None

    def _close(self):
        if self.current is not None:
            self.times[self.current] = self.times.get(self.current, 0.0) + time.monotonic() - self.started
            self.current = None

    def v2_playbook_on_task_start(self, task, is_conditional):
        self._close()
        self.current, self.started = task.get_name(), time.monotonic()

    v2_playbook_on_handler_task_start = v2_playbook_on_task_start

    def v2_playbook_on_stats(self, stats):
        self._close()
        path = os.environ.get("KS_TASK_TIMES")
        if path:
            runs = []
            if os.path.exists(path):
                with open(path) as f:
                    runs = json.load(f)
            with open(path, "w") as f:
                json.dump(runs + [self.times], f, indent=1)
