#!/usr/bin/env python3
"""Watches what scripts/demo's agent does, through orvix-devcloud's control API and the agent's
REST API: prints a live summary, shows the REST API once the plugin instances are healthy, kills
one instance and follows it coming back. Run as root it also asks for the host's logs.

With --check it stops once everything expected was seen, or at --deadline, prints PASS or FAIL
per item and exits 1 on a miss. Only the standard library: the demo needs nothing installed.
"""
import argparse
import json
import os
import re
import signal
import sys
import time
import urllib.error
import urllib.request
import zipfile

OK = "STATUS_CODE_OK"
AGENT = "quorvane.orvixclient"


def short(code):
    return code[len("STATUS_CODE_"):] if code and code.startswith("STATUS_CODE_") else str(code)


def http(method, url, body=None, timeout=5):
    """(status, text) of one request; (None, error text) when there is no answer."""
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method)
    if data is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=timeout) as res:
            return res.status, res.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode("utf-8", "replace")
    except (OSError, ValueError) as e:
        return None, str(e)


def get_json(url):
    status, text = http("GET", url)
    if status != 200:
        return None
    try:
        return json.loads(text)
    except ValueError:
        return None


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


class Watch:
    def __init__(self, a):
        self.a = a
        self.control = "http://" + a.control
        self.rest = "http://" + a.rest
        self.instances = a.instances.split(",")
        self.victim = self.instances[0]
        self.start = time.monotonic()
        # What was seen; each item is reported as PASS or FAIL in check mode.
        self.items = {}
        self.registrations = self.fetches = self.heartbeats = 0
        self.statuses = []  # (component, status, name, message), in arrival order
        self.deployed = None  # the latest deployed list that reached the cloud
        self.health = {}  # instance -> latest status at the cloud
        self.otlp = {}
        self.rest_shown = False
        self.killed_pid = None
        self.killed_at = None
        self.seen_after_kill = []  # the victim's statuses at the agent after the kill
        self.exit_logged = ""
        self.logs_asked = False
        self.archive = None
        self.instance_pids = set()
        self.last_summary = 0.0

    def elapsed(self):
        return time.monotonic() - self.start

    def say(self, text):
        print(f"[{self.elapsed():5.1f}s] {text}", flush=True)

    def mark(self, item, detail):
        if item not in self.items:
            self.items[item] = detail
            if self.a.check:
                self.say(f"seen: {item} ({detail})")

    # --- what the cloud received -------------------------------------------------------------
    def poll_cloud(self):
        calls = get_json(self.control + "/calls?method=RegisterClient")
        if calls is not None:
            self.registrations = len(calls)
        calls = get_json(self.control + "/calls?method=SyncConfiguration")
        if calls is not None:
            self.fetches = len(calls)
        messages = get_json(self.control + "/sluice/messages")
        if messages is not None:
            self.read_sluice(messages)
        health = get_json(self.control + "/plugins/health")
        if health is not None:
            self.health = {i["instance_id"]: i for i in health.get("instances", [])
                           if i.get("plugin_id") == self.a.plugin}
            for i in self.health.values():
                if isinstance(i.get("pid"), int) and i["pid"] > 0:
                    self.remember_pid(i["pid"])
        stats = get_json(self.control + "/otlp/stats")
        if stats is not None:
            self.otlp = stats

        if self.registrations:
            self.mark("registered", f"{self.registrations} registration(s)")
        if self.fetches:
            self.mark("configuration fetched", f"{self.fetches} fetch(es)")
        if self.heartbeats:
            self.mark("heartbeats", f"{self.heartbeats} heartbeat(s)")
        if all(self.health.get(i, {}).get("status_code") == OK for i in self.instances):
            self.mark("instances healthy", ", ".join(
                f"{i} pid {self.health[i].get('pid')}" for i in self.instances))
        if any(s[0] == self.a.plugin and s[1] == 1 for s in self.statuses):
            self.mark("deployment status 1", self.status_text(self.a.plugin))
        if self.deployed and any(d.get("plugin_id") == self.a.plugin and
                                 d.get("version") == self.a.version for d in self.deployed):
            self.mark("deployed list", self.deployed_text())
        items = self.otlp_items()
        if items:
            self.mark("telemetry received", self.otlp_text())

    def read_sluice(self, messages):
        beats, statuses, deployed = 0, [], None
        for m in messages:
            ctype = (m.get("headers", {}).get("qv-vellum-content-type") or [""])[0]
            if ctype == "heartbeat":
                beats += 1
            decoded = m.get("decoded") or {}
            for s in decoded.get("statuses", []):
                statuses.append((s.get("component_id"), s.get("status"), s.get("status_name"),
                                 s.get("msg", "")))
            if "deployed_plugins" in decoded:
                deployed = decoded["deployed_plugins"]
        self.heartbeats, self.statuses = beats, statuses
        if deployed is not None:
            self.deployed = deployed
        if self.archive is None and self.logs_asked:
            for m in messages:
                if m.get("headers", {}).get("qv-orvix-logs-id") == ["demo-logs"] and "file" in m:
                    self.archive = m["file"]

    def otlp_items(self):
        return sum(s.get("items", 0) for s in self.otlp.values() if isinstance(s, dict))

    def otlp_text(self):
        return " ".join(f"{sig}={s.get('items', 0)}" for sig, s in sorted(self.otlp.items())
                        if isinstance(s, dict)) or "-"

    def status_text(self, component):
        seq = []
        for c, st, _, msg in self.statuses:
            text = f"{st} {msg}".strip()
            if c == component and (not seq or seq[-1] != text):  # every pass repeats the last
                seq.append(text)
        return " -> ".join(seq) if seq else "-"

    def deployed_text(self):
        if self.deployed is None:
            return "-"
        return "[" + ", ".join(f"{d.get('plugin_id')} {d.get('version')}"
                               for d in self.deployed) + "]"

    def health_text(self):
        parts = []
        for i in self.instances:
            h = self.health.get(i)
            parts.append(f"{i}=" + (f"{short(h.get('status_code'))}(pid {h.get('pid')})"
                                    if h else "-"))
        return " ".join(parts)

    def summary(self):
        components = sorted({s[0] for s in self.statuses})
        deploy = "; ".join(f"{c}: {self.status_text(c)}" for c in components) or "-"
        self.say(f"registrations={self.registrations} configuration-fetches={self.fetches} "
                 f"heartbeats={self.heartbeats}")
        self.say(f"  deployment statuses: {deploy}")
        self.say(f"  deployed: {self.deployed_text()}  health: {self.health_text()}")
        self.say(f"  OTLP items received: {self.otlp_text()}")
        self.last_summary = self.elapsed()

    def remember_pid(self, pid):
        if pid not in self.instance_pids:
            self.instance_pids.add(pid)
            if self.a.instance_pids:
                with open(self.a.instance_pids, "a") as f:
                    f.write(f"{pid}\n")

    # --- the agent's REST API ----------------------------------------------------------------
    def rest_plugins(self):
        return get_json(self.rest + "/info/plugins")

    def show_rest(self):
        ok = True
        for path in ("/info/orvixclient", "/info/plugins"):
            status, text = http("GET", self.rest + path)
            print(f"== GET {self.a.rest}{path} -> {status}", flush=True)
            try:
                body = json.loads(text)
                print(json.dumps(body, indent=2, sort_keys=True), flush=True)
            except ValueError:
                body = None
                print(text, flush=True)
            if status != 200 or body is None or self.a.token in text:
                ok = False
            if path == "/info/plugins" and body is not None:
                listed = body.get(self.a.plugin, {})
                ok = ok and all(i in listed for i in self.instances)
        if ok:
            self.mark("REST answers", "/info/orvixclient and /info/plugins, no token")
        self.rest_shown = True

    # --- one instance killed and back --------------------------------------------------------
    def kill_one(self):
        pid = self.health[self.victim].get("pid")
        if not isinstance(pid, int) or pid <= 0 or not alive(pid):
            return
        self.say(f"== killing instance {self.victim} (pid {pid}) with SIGKILL")
        os.kill(pid, signal.SIGKILL)
        self.killed_pid = pid
        self.killed_at = time.monotonic()

    def follow_kill(self):
        # The agent's own view changes at once; the cloud's with the next notification.
        local = (self.rest_plugins() or {}).get(self.a.plugin, {}).get(self.victim, {})
        code = local.get("status_code")
        if code and (not self.seen_after_kill or self.seen_after_kill[-1] != code):
            self.seen_after_kill.append(code)
            self.say(f"   instance {self.victim} at the agent: {short(code)}")
        if not self.exit_logged:
            self.exit_logged = self.exit_line()
            if self.exit_logged:
                self.say(f"   the agent's log: {self.exit_logged}")
        if any(c != OK for c in self.seen_after_kill):
            self.mark("killed instance failing",
                      " -> ".join(short(c) for c in self.seen_after_kill))
        h = self.health.get(self.victim, {})
        pid = h.get("pid")
        if (h.get("status_code") == OK and isinstance(pid, int) and pid != self.killed_pid and
                alive(pid) and "killed instance failing" in self.items):
            self.mark("killed instance back",
                      f"pid {self.killed_pid} -> {pid}, OK at the cloud after "
                      f"{time.monotonic() - self.killed_at:.0f}s")

    def exit_line(self):
        """The agent's log line about the killed process, without its time stamp."""
        try:
            with open(self.a.agent_log, errors="replace") as f:
                for line in f:
                    if ('msg="Plugin exited"' in line and
                            re.search(rf"\bpid={self.killed_pid}\b", line)):
                        return line[line.find("level="):].strip()
        except OSError:
            pass
        return ""

    # --- collect-logs (root) -----------------------------------------------------------------
    def ask_logs(self):
        if not os.path.exists(os.path.join(self.a.work_dir, "orvixclientid")):
            return
        self.say("== asking for the logs (collect-logs through the mailbox)")
        http("POST", self.control + "/mailbox", {
            "plugin": AGENT, "content_type": "collect-logs",
            "message": "quorvane.orvixclient.messages.CollectLogsRequest",
            "payload-json": {"identifier": "demo-logs",
                             "scope": "LOGS_COLLECTION_SCOPE_EVERYTHING"}})
        self.logs_asked = True

    def show_archive(self):
        self.say(f"== the archive as the cloud received it: {self.archive}")
        try:
            with zipfile.ZipFile(self.archive) as z:
                names = z.namelist()
                for info in z.infolist()[:40]:
                    print(f"   {info.file_size:>10}  {info.filename}", flush=True)
                if len(names) > 40:
                    print(f"   ... and {len(names) - 40} more", flush=True)
            self.mark("logs collected", f"{len(names)} file(s)")
        except (OSError, zipfile.BadZipFile) as e:
            self.say(f"   not a readable zip: {e}")

    # --- the loop ----------------------------------------------------------------------------
    def expected(self):
        items = ["registered", "configuration fetched", "heartbeats", "deployment status 1",
                 "deployed list", "instances healthy", "telemetry received", "REST answers",
                 "killed instance failing", "killed instance back"]
        if self.a.collect_logs:
            items.append("logs collected")
        return items

    def run(self):
        archive_shown = False
        while True:
            self.poll_cloud()
            if self.a.collect_logs and not self.logs_asked:
                self.ask_logs()
            if self.archive and not archive_shown:
                archive_shown = True
                self.show_archive()
            if not self.rest_shown and "instances healthy" in self.items:
                self.summary()
                self.show_rest()
            if self.rest_shown and self.killed_pid is None:
                self.kill_one()
            elif self.killed_pid is not None and "killed instance back" not in self.items:
                self.follow_kill()
            if self.elapsed() - self.last_summary >= 3:
                self.summary()
            if self.a.check:
                if all(i in self.items for i in self.expected()):
                    return self.verdict()
                if self.elapsed() > self.a.deadline:
                    self.say(f"deadline of {self.a.deadline:.0f}s passed")
                    return self.verdict()
            time.sleep(0.5 if self.killed_pid is not None else 1.0)

    def verdict(self):
        if self.elapsed() - self.last_summary > 0.5:
            self.summary()
        print("== demo check", flush=True)
        missed = 0
        for item in self.expected():
            if item in self.items:
                print(f"PASS {item}: {self.items[item]}", flush=True)
            else:
                missed += 1
                print(f"FAIL {item}", flush=True)
        return 1 if missed else 0


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--control", required=True, help="orvix-devcloud's control address")
    p.add_argument("--rest", required=True, help="the agent's REST API address")
    p.add_argument("--work-dir", required=True)
    p.add_argument("--plugin", required=True)
    p.add_argument("--version", required=True)
    p.add_argument("--instances", required=True, help="comma-separated; the first is killed")
    p.add_argument("--token", required=True, help="must never appear in a REST answer")
    p.add_argument("--instance-pids", help="file to list every instance pid seen in")
    p.add_argument("--agent-log", default="", help="the agent's log file")
    p.add_argument("--collect-logs", action="store_true")
    p.add_argument("--check", action="store_true")
    p.add_argument("--deadline", type=float, default=90)
    a = p.parse_args()
    try:
        return Watch(a).run()
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
