#!/usr/bin/env python3
"""The agent's per-request cost beside curl's, against the same tavo-cloud in the same run.

Run by scripts/bench after its Release build (build-bench/). Each workload runs --reps times
as a pair: the agent's step (bench_ops --workload ...) and curl doing the same requests on one
keep-alive connection, in alternating order so that neither side always runs first on a machine
whose load changes. The table gives medians; "ratio" is the median of the pairs' agent/curl
ratios. Agent figures are the step alone (bench_ops measures inside its process: wall time, CPU
of all its threads, resident memory growth); curl figures are whole curl (and sqlite3) processes:
wall time, CPU, peak resident size.

Workloads (sizes are options; the defaults keep a run to a few minutes):
  patients  --patients patients posted, one request each
  sessions  --sessions sessions of six --file-kb KiB raw files: create, six uploads, acquired
  bigfile   one raw file of --big-mb MiB uploaded (1024 for the 1 GiB figure), with the session's
            three other required recordings of 1 KiB; the agent sends it as a resumable (tus)
            upload, as it does with a cloud that offers one
  multipart the same file sent by the agent as one multipart request (ResumableAboveMiB above its
            size), as it does with a cloud without resumable uploads; curl's half is the same
  resend    the big file's resumable upload with its connection dropped once half of it is on the
            cloud (a tavo-cloud fault closes the connection --drop-kb KiB into the next chunk):
            the bytes the cloud received beyond the file's size, i.e. sent twice; not paired with
            curl, which has no way to resume
  download  --download patients changed on the cloud, downloaded and stored in the workstation's
            database (curl GET + sqlite3 inserting them in one transaction)
  idle      tavo-sync under a private Xvfb with a tray, Interval 1 s, CPU seconds per minute beside
            bench_tray_minimal (a tray icon making one GET per tick); then Interval 60 s, the
            wakeups (context switches of all threads) between ticks of both
"""

import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def measured(cmd, env=None, stdin=None):
    """Runs cmd to its end; wall seconds, CPU seconds and peak RSS (MiB) of the process."""
    with tempfile.TemporaryFile() as err:
        start = time.monotonic()
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err, env=env, stdin=stdin)
        out = proc.stdout.read()
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.monotonic() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        proc.stdout.close()
        err.seek(0)
        return {
            "out": out.decode(errors="replace"),
            "err": err.read().decode(errors="replace"),
            "rc": proc.returncode,
            "wall": wall,
            "cpu": usage.ru_utime + usage.ru_stime,
            "rss": usage.ru_maxrss / 1024.0,
        }


def quoted(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


class Bench:
    def __init__(self, args, build, work):
        self.a = args
        self.build = build
        self.work = work
        self.cloud = None
        self.host = None
        self.results = {}

    # ---- the cloud ----

    def start_cloud(self, name="cloud"):
        data = os.path.join(self.work, name)
        os.makedirs(data)
        self.cloud = subprocess.Popen(
            [os.path.join(self.build, "cloud/tavo-cloud"), "--port", "0", "--data", data, "--base-path", "/api"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.cloud.stdout.readline().decode().strip()
        match = re.match(r"^listening on (http://\S+)$", line)
        if not match:
            sys.exit("tavo-cloud did not start: " + line)
        self.host = match.group(1)

    def stop_cloud(self):
        if self.cloud:
            self.cloud.send_signal(signal.SIGTERM)
            try:
                self.cloud.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.cloud.kill()
                self.cloud.wait()
            self.cloud = None

    def api(self, path):
        return self.host + "/api" + path

    # ---- agent and curl sides ----

    def agent(self, *args):
        extra = ["--nagle", "1"] if self.a.agent_nagle else []
        run = measured([os.path.join(self.build, "bench/bench_ops"), "--cloud", self.host, *extra, *args])
        match = re.search(r"figures: seconds=(\S+) cpu=(\S+) rss_mb=(\S+) peak_growth_mb=(\S+)", run["out"])
        if run["rc"] != 0 or not match:
            sys.exit("bench_ops %s failed:\n%s%s" % (" ".join(args), run["out"], run["err"][-2000:]))
        return {"wall": float(match.group(1)), "cpu": float(match.group(2)), "rss": float(match.group(4))}

    def curl(self, config_lines, expect):
        """One curl process for every request of the config, on one keep-alive connection."""
        path = os.path.join(self.work, "curl-%d.cfg" % time.monotonic_ns())
        if config_lines and config_lines[-1] == "next":
            config_lines = config_lines[:-1]
        with open(path, "w") as config:
            config.write("\n".join(config_lines) + "\n")
        run = measured(["curl", "--silent", "--show-error", "--config", path])
        os.unlink(path)
        codes = run["out"].split()
        if run["rc"] != 0 or len(codes) != expect or any(c not in ("200", "201") for c in codes):
            sys.exit("curl failed (%d): %s %s" % (run["rc"], " ".join(sorted(set(codes))), run["err"][-2000:]))
        return run

    @staticmethod
    def request(url, output="/dev/null", body=None, form=()):
        lines = ["url = " + quoted(url)]
        if body is not None:
            lines += ['header = "Content-Type: application/json"', "data-binary = " + quoted(body)]
        for field in form:
            lines.append("form = " + quoted(field))
        if form:
            # Qt sends no "Expect: 100-continue"; curl would for large bodies.
            lines.append('header = "Expect:"')
        lines += ["output = " + quoted(output), 'write-out = "%{http_code}\\n"', "next"]
        return lines

    @staticmethod
    def patient_body(tag, i):
        return json.dumps({
            "name": "Nome%d" % i, "surname": "Cognome%d" % i, "birthplace": " ",
            "birthdate": "1979-07-05T00:00:00Z", "fiscalcode": "%s%d" % (tag, i),
            "gender": "M" if i % 2 else "F", "weight": 70, "height": 170,
            "cons_pers": False, "cons_sens": False, "notes": "nota %d" % i}, separators=(",", ":"))

    def create_sessions(self, tag, count):
        """curl posting `count` sessions; returns the run and the cloud ids."""
        lines, outputs = [], []
        for i in range(count):
            outputs.append(os.path.join(self.work, "session-%s-%d.json" % (tag, i)))
            body = json.dumps({
                "id": str(uuid.uuid4()), "type": " ", "name": "%s%d_DATA" % (tag, i),
                "date": "2023-11-14T18:13:20Z", "start": "2023-11-14T18:15:00Z", "end": "2023-11-14T19:13:20Z",
                "patient_fiscalcode": "%s%d" % (tag, i), "status": "CLOSED", "medic_id": "operatore",
                "local_id": i + 1}, separators=(",", ":"))
            lines += self.request(self.api("/sessions"), outputs[-1], body=body)
        run = self.curl(lines, count)
        ids = []
        for output in outputs:
            with open(output) as reply:
                ids.append(json.load(reply)["id"])
            os.unlink(output)
        return run, ids

    def upload_lines(self, cloud_id, fiscal, files):
        lines = []
        for type_, path in files:
            lines += self.request(self.api("/session/%s/raw" % cloud_id), form=(
                "patient_fiscalcode=" + fiscal, "type=" + type_,
                "data=@%s;filename=%s" % (path, os.path.basename(path))))
        return lines

    def write_text_file(self, path, size, seed):
        line = b"".join(b"%d;%d;%d\n" % (seed, i * 31 % 4096, (i * 17 + seed) % 1024) for i in range(4096))
        with open(path, "wb") as out:
            left = size
            while left > 0:
                chunk = line[:left]
                out.write(chunk)
                left -= len(chunk)

    # ---- workloads: each gives the agent half and the curl half of repetition rep ----

    def patients(self, rep):
        def agent():
            return self.agent("--workload", "patients", "--patients", str(self.a.patients), "--tag", "PA%dX" % rep)

        def curl():
            lines = []
            for i in range(self.a.patients):
                lines += self.request(self.api("/patients"), body=self.patient_body("PC%dX" % rep, i))
            return self.curl(lines, self.a.patients)
        return agent, curl

    def sessions(self, rep):
        n = self.a.sessions

        def agent():
            figures = self.agent("--workload", "sessions", "--sessions", str(n), "--file-kb", str(self.a.file_kb),
                                 "--tag", "SA%dX" % rep)
            return self.per_session(figures, n)

        def curl():
            created, ids = self.create_sessions("SC%dX" % rep, n)
            lines = []
            for i, cloud_id in enumerate(ids):
                lines += self.upload_lines(cloud_id, "SC%dX%d" % (rep, i), self.small_files)
                lines += self.request(self.api("/session/%s/acquired" % cloud_id))
            uploaded = self.curl(lines, n * 7)
            return self.per_session(self.sum_of(created, uploaded), n)
        return agent, curl

    def bigfile(self, rep, multipart=False):
        def agent():
            extra = ["--resumable-above-mib", str(self.a.big_mb + 1)] if multipart else []
            return self.agent("--workload", "bigfile", "--big-file", self.big_file,
                              "--tag", "%s%dX" % ("BM" if multipart else "BA", rep), *extra)

        def curl():
            # The session is created outside the figure; the agent's includes its creation and
            # acquisition requests, a few milliseconds.
            tag = "%s%dX" % ("BN" if multipart else "BC", rep)
            _, ids = self.create_sessions(tag, 1)
            files = [("ecg", self.big_file)] + self.big_companions
            return self.curl(self.upload_lines(ids[0], tag + "0", files), len(files))
        return agent, curl

    def multipart(self, rep):
        return self.bigfile(rep, multipart=True)

    def download(self, rep):
        since = "2099-12-31T00:00:00.000Z"

        def agent():
            return self.agent("--workload", "download", "--from", since, "--tag", "DA%dX" % rep)

        def curl():
            listing = os.path.join(self.work, "download.json")
            database = os.path.join(self.work, "download-%d.db" % rep)
            with open(os.path.join(ROOT, "workstation/schema.sql")) as schema:
                subprocess.run(["sqlite3", database], stdin=schema, check=True)
            got = self.curl(self.request(self.api("/patients?from=" + since.replace(":", "%3A")), listing), 1)
            stored = measured([
                "sqlite3", database,
                "BEGIN; INSERT INTO Patients (name, surname, phone, email, birthplace, birthdate, sex, height, "
                "weight, cons_pers, cons_sens, note, pacemaker, synced_at, fiscalcode) SELECT "
                "j.value->>'name', j.value->>'surname', j.value->>'phone', j.value->>'email', "
                "j.value->>'birthplace', unixepoch(j.value->>'birthdate'), j.value->>'gender', "
                "j.value->>'height', j.value->>'weight', j.value->>'cons_pers', j.value->>'cons_sens', "
                "j.value->>'notes', j.value->>'pacemaker', 1700000000, j.value->>'fiscalcode' "
                "FROM json_each(readfile('%s')) j; COMMIT; SELECT count(*) FROM Patients;" % listing])
            if stored["rc"] != 0 or stored["out"].strip() != str(self.a.download):
                sys.exit("sqlite3 did not store the download: " + stored["out"] + stored["err"])
            os.unlink(database)
            return self.sum_of(got, stored)
        return agent, curl

    @staticmethod
    def sum_of(first, second):
        return {"wall": first["wall"] + second["wall"], "cpu": first["cpu"] + second["cpu"],
                "rss": max(first["rss"], second["rss"])}

    @staticmethod
    def per_session(figures, n):
        return {"wall": figures["wall"] / n, "cpu": figures["cpu"] / n, "rss": figures["rss"]}

    # ---- driving ----

    def prepare(self, workloads):
        if "sessions" in workloads:
            folder = os.path.join(self.work, "files")
            os.makedirs(folder)
            self.small_files = []
            for seed, type_ in enumerate(("ecg", "breath", "imu", "logfile", "spo2", "Puls")):
                path = os.path.join(folder, type_ + ".txt")
                self.write_text_file(path, self.a.file_kb * 1024, seed)
                self.small_files.append((type_, path))
        if {"bigfile", "multipart", "resend"} & set(workloads):
            self.big_file = os.path.join(self.work, "big-ecg.txt")
            self.write_text_file(self.big_file, self.a.big_mb * 1024 * 1024, 7)
            # The session's three other required recordings, 1 KiB each, sent by both sides.
            os.makedirs(os.path.join(self.work, "companions"))
            self.big_companions = []
            for seed, type_ in enumerate(("breath", "imu", "logfile")):
                path = os.path.join(self.work, "companions", type_ + ".txt")
                self.write_text_file(path, 1024, seed)
                self.big_companions.append((type_, path))
        if "download" in workloads:
            changed = [{"fiscalcode": "DL%d" % i, "name": "Remoto%d" % i, "surname": "Cloud%d" % i,
                        "birthdate": "1975-03-04", "gender": "M" if i % 2 else "F", "weight": 80, "height": 180,
                        "cons_pers": True, "cons_sens": True, "updated_at": "2100-01-01T00:00:00Z"}
                       for i in range(self.a.download)]
            path = os.path.join(self.work, "seed.json")
            with open(path, "w") as seed:
                json.dump(changed, seed)
            self.curl(["url = " + quoted(self.host + "/_patients"), 'header = "Content-Type: application/json"',
                       "data-binary = " + quoted("@" + path), 'output = "/dev/null"',
                       'write-out = "%{http_code}\\n"'], 1)
            os.unlink(path)

    def run_pairs(self, name, label, unit):
        pairs = []
        for rep in range(self.a.reps):
            agent_half, curl_half = getattr(self, name)(rep)
            if rep % 2 == 0:
                agent = agent_half()
                curl = curl_half()
            else:
                curl = curl_half()
                agent = agent_half()
            pairs.append((agent, curl))
            scale = 1000.0 if unit == "ms" else 1.0
            print("  %-8s run %d: agent %.3f %s (CPU %.3f s)  curl %.3f %s (CPU %.3f s)  ratio %.2f"
                  % (name, rep + 1, agent["wall"] * scale, unit, agent["cpu"], curl["wall"] * scale, unit,
                     curl["cpu"], agent["wall"] / curl["wall"]), flush=True)
        self.results[name] = (label, unit, pairs)

    def report(self):
        if not self.results:
            return
        print()
        print("medians of %d paired runs; ratio = median of the pairs' agent/curl ratios" % self.a.reps)
        print("%-36s %11s %11s %6s  %9s %9s %6s  %11s %9s" % (
            "workload", "agent", "curl", "ratio", "agent CPU", "curl CPU", "ratio", "agent RSS+", "curl RSS"))
        for name, (label, unit, pairs) in self.results.items():
            scale = 1000.0 if unit == "ms" else 1.0

            def med(side, key):
                return statistics.median(p[side][key] for p in pairs)
            ratio = statistics.median(p[0]["wall"] / p[1]["wall"] for p in pairs)
            cpu_ratio = statistics.median(p[0]["cpu"] / max(p[1]["cpu"], 1e-6) for p in pairs)
            print("%-36s %8.3f %-2s %8.3f %-2s %6.2f  %7.3f s %7.3f s %6.2f  %7.1f MiB %5.1f MiB" % (
                label, med(0, "wall") * scale, unit, med(1, "wall") * scale, unit, ratio,
                med(0, "cpu"), med(1, "cpu"), cpu_ratio, med(0, "rss"), med(1, "rss")))
        sys.stdout.flush()

    # ---- bytes sent twice after a drop ----

    def cloud_json(self, path, body=None, method=None):
        request = urllib.request.Request(self.host + path, data=None if body is None else json.dumps(body).encode(),
                                         headers={"Content-Type": "application/json"}, method=method)
        with urllib.request.urlopen(request, timeout=30) as reply:
            return json.load(reply)

    def resend(self):
        size = self.a.big_mb * 1024 * 1024
        runs = []
        for rep in range(self.a.reps):
            before = self.cloud_json("/_state")["tus"]["bytes_received"]
            agent = subprocess.Popen(
                [os.path.join(self.build, "bench/bench_ops"), "--cloud", self.host, "--workload", "bigfile",
                 "--big-file", self.big_file, "--tag", "BR%dX" % rep],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            # Once half of the file is on the cloud, the next chunk's connection is dropped
            # --drop-kb KiB into that chunk.
            dropped_at = None
            while agent.poll() is None:
                uploads = [u for u in self.cloud_json("/_state")["tus"]["uploads"] if u["length"] == size]
                if uploads and uploads[0]["offset"] >= size // 2:
                    dropped_at = uploads[0]["offset"]
                    self.cloud_json("/_faults", {"method": "PATCH", "path": "/raw/tus/", "times": 1,
                                                 "drop_after_bytes": self.a.drop_kb * 1024})
                    break
                time.sleep(0.02)
            out, err = agent.communicate()
            if agent.returncode != 0 or dropped_at is None:
                sys.exit("the resumable upload with a drop failed (%s):\n%s%s" % (
                    "no drop" if dropped_at is None else "rc %d" % agent.returncode, out.decode(errors="replace"),
                    err.decode(errors="replace")[-2000:]))
            state = self.cloud_json("/_state")["tus"]
            # A fault left unused (the upload ended first) must not act on the next run.
            if self.cloud_json("/_faults", method="DELETE")["cleared"]:
                sys.exit("the upload ended before the connection could be dropped; try a larger --big-mb")
            resent = state["bytes_received"] - before - size
            runs.append(resent)
            print("  resend   run %d: connection dropped %d KiB into the chunk after %.1f MiB of %d MiB; "
                  "%d bytes sent twice (a chunk is 4 MiB)" % (rep + 1, self.a.drop_kb, dropped_at / 1048576.0,
                                                               self.a.big_mb, resent), flush=True)
        self.resend_figure = ("bytes sent twice after a drop at half of %d MiB: median %d (%.2f MiB; "
                              "the dropped chunk's first %d KiB; goal under one 4 MiB chunk)"
                              % (self.a.big_mb, statistics.median(runs), statistics.median(runs) / 1048576.0,
                                 self.a.drop_kb))

    # ---- idle ----

    def idle(self):
        display_read, display_write = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(display_write), "-screen", "0", "1024x768x24",
                                 "-nolisten", "tcp"], pass_fds=(display_write,), stderr=subprocess.DEVNULL)
        os.close(display_write)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(display_read, 16)
            if not chunk:
                break
            number += chunk
        os.close(display_read)
        env = dict(os.environ, DISPLAY=":" + number.decode().strip())
        env.pop("QT_QPA_PLATFORM", None)
        trayer = subprocess.Popen(["trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel",
                                   "--width", "200", "--heighttype", "pixel", "--height", "40"],
                                  env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 60
            while subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "trayer"], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
                if time.monotonic() > deadline:
                    sys.exit("the tray did not appear")
                time.sleep(0.2)
            self.idle_cpu(env)
            self.idle_wakeups(env)
        finally:
            for proc in (trayer, xvfb):
                proc.terminate()
                proc.wait(timeout=10)

    def start_agent(self, env, interval_ms, name):
        folder = os.path.join(self.work, name)
        subprocess.run([os.path.join(self.build, "workstation/tavo-workstation"), "--dir", folder, "--host", self.host,
                        "--base-path", "/api", "--interval", str(interval_ms), "--patients", "0", "--sessions", "0",
                        "--open-sessions", "0", "--oximetry-sessions", "0"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for sub in ("tmp", "data"):
            os.makedirs(os.path.join(folder, sub), exist_ok=True)
        agent_env = dict(env, XDG_CONFIG_DIRS=os.path.join(folder, "xdg"), XDG_DATA_HOME=os.path.join(folder, "data"),
                         XDG_CONFIG_HOME=os.path.join(folder, "config"), TMPDIR=os.path.join(folder, "tmp"),
                         QT_LOGGING_RULES="*.debug=false")
        agent = subprocess.Popen([os.path.join(self.build, "app/tavo-sync")], env=agent_env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        tray = subprocess.Popen([os.path.join(self.build, "bench/bench_tray_minimal"),
                                 self.api("/patients?from=2099-12-31T00%3A00%3A00.000Z"), str(interval_ms)],
                                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        log = os.path.join(folder, "data/R.A.R.U.Dodaridevaz/TavoSync/activity.log")
        deadline = time.monotonic() + 30
        while True:
            try:
                with open(log, errors="replace") as text:
                    if "Sincronizzato" in text.read():
                        break
            except OSError:
                pass
            if agent.poll() is not None or time.monotonic() > deadline:
                sys.exit("tavo-sync did not complete its first cycle (see %s)" % log)
            time.sleep(0.1)
        return agent, tray

    @staticmethod
    def cpu_of(pid):
        with open("/proc/%d/stat" % pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    @staticmethod
    def switches_of(pid):
        """Context switches of each thread of the process so far, by thread id."""
        counts = {}
        for task in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/status" % (pid, task)) as status:
                    counts[task] = sum(int(line.split()[1]) for line in status
                                       if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
            except OSError:
                pass
        return counts

    @staticmethod
    def wakeups(before, after):
        # Threads that ended in between are not counted; threads that started count from zero.
        return sum(count - before.get(task, 0) for task, count in after.items())

    @staticmethod
    def stop(*procs):
        for proc in procs:
            proc.terminate()
        for proc in procs:
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def idle_cpu(self, env):
        agent, tray = self.start_agent(env, 1000, "idle-1s")
        try:
            time.sleep(2)
            before = [self.cpu_of(p.pid) for p in (agent, tray)]
            time.sleep(self.a.idle_seconds)
            after = [self.cpu_of(p.pid) for p in (agent, tray)]
        finally:
            self.stop(agent, tray)
        per_minute = [(b - a) * 60.0 / self.a.idle_seconds for a, b in zip(before, after)]
        self.idle_figures = ["idle, Interval 1 s, CPU per minute over %d s: agent %.3f s, minimal tray %.3f s, "
                             "ratio %.2f" % (self.a.idle_seconds, per_minute[0], per_minute[1],
                                             per_minute[0] / max(per_minute[1], 1e-6))]
        print("  " + self.idle_figures[0], flush=True)

    def idle_wakeups(self, env):
        agent, tray = self.start_agent(env, 60000, "idle-60s")
        try:
            # The first cycle ran 1.5 s after the start; the next tick is a minute later.
            time.sleep(1)
            before = [self.switches_of(p.pid) for p in (agent, tray)]
            time.sleep(self.a.wakeup_seconds)
            after = [self.switches_of(p.pid) for p in (agent, tray)]
        finally:
            self.stop(agent, tray)
        text = ("idle, Interval 60 s, wakeups (context switches of all threads) in %d s between ticks: agent %d, "
                "minimal tray %d" % (self.a.wakeup_seconds, self.wakeups(before[0], after[0]),
                                     self.wakeups(before[1], after[1])))
        self.idle_figures.append(text)
        print("  " + text, flush=True)


WORKLOADS = {
    "patients": ("patients posted (whole step)", "s"),
    "sessions": ("per session (6 files + create, acquired)", "ms"),
    "bigfile": ("one big raw file, resumable (tus)", "s"),
    "multipart": ("one big raw file, multipart", "s"),
    "download": ("patients downloaded and stored", "s"),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(ROOT, "build-bench"), help="build folder (default build-bench/)")
    parser.add_argument("--reps", type=int, default=3, help="paired runs per workload (default 3)")
    parser.add_argument("--only", default="patients,sessions,bigfile,multipart,resend,download,idle",
                        help="comma-separated workloads (default all: "
                             "patients,sessions,bigfile,multipart,resend,download,idle)")
    parser.add_argument("--patients", type=int, default=1000, help="patients posted (default 1000)")
    parser.add_argument("--sessions", type=int, default=100, help="sessions synchronised (default 100; 300 quoted)")
    parser.add_argument("--file-kb", type=int, default=64, help="size of each session's six files (default 64)")
    parser.add_argument("--big-mb", type=int, default=256, help="the big raw file, MiB (default 256; 1024 quoted)")
    parser.add_argument("--drop-kb", type=int, default=2048,
                        help="resend: KiB of the chunk the cloud reads before it drops the connection (default 2048)")
    parser.add_argument("--download", type=int, default=10000, help="patients downloaded (default 10000)")
    parser.add_argument("--idle-seconds", type=int, default=30, help="idle CPU window (default 30 s)")
    parser.add_argument("--wakeup-seconds", type=int, default=20, help="window between 60 s ticks (default 20 s)")
    parser.add_argument("--agent-nagle", action="store_true",
                        help="measurement aid: the agent's low-delay connections are turned off, bringing back "
                             "Qt 5.15's 40 ms Nagle stall on requests with a body, to show what it costs")
    args = parser.parse_args()
    chosen = [w for w in args.only.split(",") if w]
    unknown = set(chosen) - set(WORKLOADS) - {"idle", "resend"}
    if unknown:
        parser.error("unknown workload(s): " + ", ".join(sorted(unknown)))
    if args.wakeup_seconds > 50:
        parser.error("--wakeup-seconds must stay below the 60 s interval")

    with tempfile.TemporaryDirectory(prefix="tavo-bench-") as work:
        bench = Bench(args, os.path.abspath(args.build), work)
        bench.start_cloud()
        try:
            print("tavo-cloud on %s; %d paired runs per workload (agent and curl alternate going first)%s"
                  % (bench.host, args.reps, "; agent with Nagle's algorithm back on" if args.agent_nagle else ""),
                  flush=True)
            bench.prepare(chosen)
            for name in chosen:
                if name in WORKLOADS:
                    bench.run_pairs(name, *WORKLOADS[name])
            bench.report()
        finally:
            bench.stop_cloud()
        if "resend" in chosen:
            # A cloud of its own: its state stays small while it is read during the upload.
            bench.start_cloud("cloud-resend")
            try:
                bench.resend()
                print(bench.resend_figure, flush=True)
            finally:
                bench.stop_cloud()
        if "idle" in chosen:
            # A cloud of its own: the download workload leaves patients changed "in the future",
            # which every idle cycle would download again.
            bench.start_cloud("cloud-idle")
            try:
                bench.idle()
            finally:
                bench.stop_cloud()


if __name__ == "__main__":
    main()
