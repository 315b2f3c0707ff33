#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The role's judging on the controller (filter_plugins/vardo_rows.py) on
hand-made rows and reports: how a run ended as the row says it, the
comparison with the play's peers, and the summary kept across plays."""

import json
import sys
import unittest
from pathlib import Path

PLUGINS = Path(__file__).resolve().parents[2] / "contrib/ansible/roles/vardo/filter_plugins"
# No compiled copy left beside the role's plugin.
sys.dont_write_bytecode = True
sys.path.insert(0, str(PLUGINS))
import vardo_rows  # noqa: E402  (found through the path set above)


def context(**extra):
    ctx = {"host": "h1", "disks": ["/dev/sdb"], "test": "read", "run": "R1", "time": "T", "run_dir": "/r/R1",
           "metrics_dir": "/m", "verify": False, "smart": True, "state": "finished 4", "ended": "status 4",
           "limit": "20 300 1700000000", "timeout_seconds": 259200, "grace_seconds": 300,
           "stderr_lines": []}
    ctx.update(extra)
    return ctx


def report(**extra):
    rep = {"device": {"path": "/dev/sdb", "model": "M", "serial": "S", "capacity_bytes": 1000},
           "test": "read", "state": "interrupted", "verdict": "interrupted", "blocks_done": 10,
           "blocks_total": 100, "bytes_per_second": 100e6, "pass_seconds": 5, "classes": {},
           "errors": [], "reasons": ["Stopped after 10 of 100 blocks."], "fetched": "/c/h1/R1/sdb-X-read.json",
           "longest_no_answer": None}
    rep.update(extra)
    return rep


class HowARunEnded(unittest.TestCase):
    def test_each_ending_is_named_in_the_row(self):
        cases = [
            # name, context, report changes, sentence in the reason, outcomes
            ("the run's own limit", {"ended": "limit"}, {},
             "The test ran out of vardo_timeout_seconds (20 s).", ["time_limit"]),
            ("an older run: its status alone", {"ended": "", "limit": "", "state": "finished 124"}, {},
             "The test ran out of vardo_timeout_seconds (259200 s).", ["time_limit"]),
            ("killed after the grace", {"ended": "limit-kill"}, {},
             "not ended 300 s later (vardo_stop_grace_seconds), was killed.", ["time_limit", "killed"]),
            ("kill -9 after a checkpoint", {"ended": "signal 9", "state": "finished 137"},
             {"state": "running", "reasons": ["Still running: 649 of 4096 blocks done so far."]},
             "Ended after 10 of 100 blocks, as its last checkpoint says. vardo-cli was killed by signal "
             "9 (SIGKILL), status 137.", ["killed"]),
            ("gone without a status", {"ended": "", "state": "vanished"}, {"state": "running"},
             "vardo-cli ended without a status (killed, or the host restarted).", ["killed"]),
            ("held by the kernel", {"ended": "limit", "state": "held 4242"},
             {"left_in_flight": {"lba": 384, "seconds": 15.0}, "longest_no_answer": {"lba": 384, "us": 14900000}},
             "The disk stopped answering at LBA 384 for 14.9 s. The test ran out of vardo_timeout_seconds "
             "(20 s). The kernel keeps vardo-cli (pid 4242) until the disk answers", ["time_limit", "no_answer",
                                                                                       "held"]),
            ("held, then released", {"ended": "limit", "state": "released 4242"}, {},
             "The test ran out of vardo_timeout_seconds (20 s). The kernel kept vardo-cli (pid 4242) after its "
             "reports until the disk answered.", ["time_limit", "held"]),
        ]
        for name, ctx, rep, sentence, outcomes in cases:
            with self.subTest(name):
                row, = vardo_rows.vardo_rows([report(**rep)], context(**ctx))
                self.assertIn(sentence, row["reason"])
                self.assertEqual(row["outcomes"], outcomes)
                self.assertEqual(row["verdict"], "interrupted")
                self.assertNotIn("Still running", row["reason"])

    def test_a_wait_that_vardo_cli_named_is_not_said_twice(self):
        rep = report(verdict="failing", longest_no_answer={"lba": 38400, "us": 420000218},
                     reasons=["A block did not answer for 7 min 0 s at LBA 38400: longer than the kernel's command "
                              "timeout for the disk (30 s)."])
        row, = vardo_rows.vardo_rows([rep], context())
        self.assertEqual(row["reason"].count("38400"), 1)
        self.assertIn("no_answer", row["outcomes"])
        self.assertEqual(row["verdict"], "failing")

    def test_the_resume_command_goes_on_from_the_report_on_the_host(self):
        row, = vardo_rows.vardo_rows([report()], context(smart=False, run_dir="/r/a b"))
        self.assertEqual(row["resume"], "vardo-cli --read --resume '/r/a b/sdb-X-read.json' --no-smart "
                                        "--report '/r/a b' --metrics /m")
        row, = vardo_rows.vardo_rows([report(blocks_done=100, verdict="healthy", state="finished")], context())
        self.assertNotIn("resume", row)

    def test_a_refusal_is_vardo_clis_reason_and_a_missing_disk_not_run(self):
        lines = ["vardo-cli: /dev/sdb: not tested: in use (mounted)", "vardo-cli ended"]
        rows = vardo_rows.vardo_rows([], context(disks=["/dev/sdb", "/dev/sdc"], stderr_lines=lines,
                                                 state="finished 1", ended="status 1"))
        self.assertEqual([(r["verdict"], r["reason"], r["outcomes"]) for r in rows],
                         [("not_tested", "in use (mounted)", ["refused"]),
                          ("not_tested", "vardo-cli ended with status 1: vardo-cli: /dev/sdb: not tested: in use "
                                         "(mounted) vardo-cli ended", ["not_run"])])


def peer(host, rate, model="M", verdict="healthy", seconds=5):
    return {"host": host, "disk": "/dev/sdb", "model": model, "test": "read", "verdict": verdict,
            "mb_per_s": rate, "pass_seconds": seconds, "capacity_bytes": 1000, "reason": "Fine.", "outcomes": []}


class Peers(unittest.TestCase):
    def test_below_half_the_median_of_its_peers_is_slower(self):
        cases = [
            ("far below its peers", [peer("h1", 4.0), peer("h2", 300), peer("h3", 600)], "h1", True),
            ("just above half", [peer("h1", 226), peer("h2", 300), peer("h3", 600)], "h1", False),
            ("two disks are no peers", [peer("h1", 4.0), peer("h2", 300)], "h1", False),
            ("another model", [peer("h1", 4.0, "N"), peer("h2", 300), peer("h3", 600)], "h1", False),
            ("a pass of milliseconds", [peer("h1", 4.0, seconds=0.01), peer("h2", 300), peer("h3", 600)], "h1",
             False),
            ("a stopped test", [peer("h1", 4.0, verdict="interrupted"), peer("h2", 300), peer("h3", 600)], "h1",
             False),
        ]
        for name, rows, host, slower in cases:
            with self.subTest(name):
                found = {r["host"]: r for r in vardo_rows.vardo_peers(rows)}[host]
                self.assertEqual("slower" in found["outcomes"], slower)
                if slower:
                    self.assertEqual(found["verdict"], "weak")
                    self.assertIn("Slower than its peers: 4.0 MB/s against a median of 450.0 MB/s of the 2 other "
                                  "disks", found["reason"])
                    self.assertIn("is weak", vardo_rows.vardo_failure([found], ["weak"], "R1"))


class SummaryAcrossPlays(unittest.TestCase):
    def row(self, host, disk, verdict, run):
        return {"host": host, "disk": disk, "verdict": verdict, "run": run, "serial": "S-" + disk}

    def test_the_latest_row_of_each_host_and_disk(self):
        old = json.dumps([self.row("h1", "/dev/sdb", "healthy", "R1"), self.row("h2", "/dev/sdb", "failing", "R1"),
                          self.row("h2", "/dev/sdc", "healthy", "R1"), self.row("h3", "", "unreachable", None)])
        merged = vardo_rows.vardo_summary_merge(old, [
            self.row("h1", "/dev/sdb", "weak", "R2"),
            # h2 could not run: its row for each disk it had
            {"host": "h2", "disk": "", "verdict": "unreachable", "run": None},
            self.row("h3", "/dev/sdd", "healthy", "R2"),
            self.row("h4", "/dev/sdb", "healthy", "R2")])
        self.assertEqual([(r["host"], r["disk"], r["verdict"], r["run"]) for r in merged],
                         [("h1", "/dev/sdb", "weak", "R2"), ("h2", "/dev/sdb", "unreachable", None),
                          ("h2", "/dev/sdc", "unreachable", None), ("h3", "/dev/sdd", "healthy", "R2"),
                          ("h4", "/dev/sdb", "healthy", "R2")])
        self.assertEqual(merged[1]["serial"], "S-/dev/sdb")
        self.assertEqual(list(merged[0]), vardo_rows.FIELDS)

    def test_a_summary_that_is_not_ours_starts_afresh(self):
        for text in ["", "not json", "{\"a\": 1}", "[1, \"x\", {\"no host\": 1}]"]:
            with self.subTest(text):
                merged = vardo_rows.vardo_summary_merge(text, [self.row("h1", "/dev/sdb", "healthy", "R1")])
                self.assertEqual([(r["host"], r["disk"]) for r in merged], [("h1", "/dev/sdb")])

    def test_csv_quotes_every_cell_and_keeps_one_line_per_row(self):
        text = vardo_rows.vardo_csv([{"host": "h1", "disk": "/dev/sdb", "model": 'A "B"\nC', "outcomes": ["a", "b"]}])
        self.assertEqual(text.splitlines()[1].split(",")[:4], ['"h1"', '"/dev/sdb"', '""', '"A ""B"" C"'])
        self.assertTrue(text.splitlines()[1].endswith('"a b"'))
        self.assertEqual(len(text.splitlines()), 2)


if __name__ == "__main__":
    sys.exit(unittest.main())
