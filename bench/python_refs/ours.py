"""Our side: the real program's `context` answers on an index of a copy of
the corpus, read as callers (with their certainty and call sites when given)
and tests (file names, or test node ids nearest first)."""

import json
import os
import subprocess
from concurrent.futures import ThreadPoolExecutor

BUILD_DEADLINE_S = 900
QUERY_DEADLINE_S = 120


class Answer:
    def __init__(self):
        self.callers = set()  # caller ids we state (resolved or reached through an override)
        self.guesses = set()  # caller ids we mark as guesses
        self.overrides = set()  # caller ids we mark as reaching it through a base class's method
        self.sites = {}  # caller id -> call-site lines, when the program gives them
        self.tests = []  # test ids (files or node ids), in the program's order
        self.error = None


class Program:
    def __init__(self, binary, corpus, work):
        self.binary = binary
        self.repo = os.path.join(work, "repo")
        home = os.path.join(work, "home")
        os.makedirs(home, exist_ok=True)
        self.env = dict(os.environ, HOME=home, QUORVEL_CACHE_DIR=os.path.join(work, "cache"),
                        QUORVEL_SKIP_DAEMON_WARM="1")
        subprocess.run(["git", "clone", "-q", "--local", corpus, self.repo], check=True)
        built = subprocess.run([binary, "build", "--repo-path", self.repo, "--out-dir",
                                os.path.join(self.repo, ".git", "quorvel-code")],
                               env=self.env, capture_output=True, text=True, timeout=BUILD_DEADLINE_S)
        if built.returncode != 0:
            raise RuntimeError(f"quorvel-code build of {corpus} failed: {built.stderr.strip()}")

    def context(self, symbol):
        try:
            r = subprocess.run([self.binary, "context", symbol, "--json", "--limit", "100000"], cwd=self.repo,
                               env=self.env, capture_output=True, text=True, timeout=QUERY_DEADLINE_S)
        except subprocess.TimeoutExpired:
            return None, f"no answer within {QUERY_DEADLINE_S} s"
        if r.returncode != 0:
            return None, r.stderr.strip().splitlines()[0] if r.stderr.strip() else f"exit {r.returncode}"
        try:
            return json.loads(r.stdout), None
        except ValueError as e:
            return None, f"not JSON: {e}"

    def answer(self, symbols):
        """One answer for a target asked under one or more ids (a class and its __init__)."""
        a = Answer()
        for i, symbol in enumerate(symbols):
            doc, error = self.context(symbol)
            if doc is None:
                if i == 0:
                    a.error = error
                continue
            for c in doc.get("callers", []):
                cid = c.get("id")
                certainty = c.get("certainty", "resolved")
                if certainty == "guess":
                    a.guesses.add(cid)
                    continue
                if certainty == "override":
                    a.overrides.add(cid)
                    continue
                a.callers.add(cid)
                for key in ("lines", "sites"):
                    if key in c:
                        a.sites.setdefault(cid, set()).update(_site_line(s) for s in c[key])
            for t in doc.get("tests", []):
                if isinstance(t, dict):
                    if t.get("certainty") == "guess":
                        continue
                    t = t.get("id")
                if t and t not in a.tests:
                    a.tests.append(t)
        a.guesses -= a.callers
        a.overrides -= a.callers
        return a

    def answers(self, targets, jobs):
        """{target id: Answer}; targets: {target id: [symbols to ask]}."""
        with ThreadPoolExecutor(jobs) as pool:
            results = pool.map(lambda item: (item[0], self.answer(item[1])), sorted(targets.items()))
            return dict(results)


def _site_line(s):
    if isinstance(s, dict):
        return int(s.get("line", 0))
    return int(s)
