#!/usr/bin/env python3
"""Writes the CTest tests of one gtest program: one per suite, whose cases run in one process.

A sanitized process pays the sanitizers' start and exit (relocation, global registration, the
leak scan) once, not once per case. The cases a pattern of --own names (those that need a fresh
process: global state, forks) keep a test and a process each. A suite whose cases the --threaded
patterns split gets two tests, one per label. A failing case still names itself in its test's
output, as gtest prints it.
"""
import argparse
import collections
import subprocess
import sys


def listed(exe, workdir, timeout, pattern):
    """The program's cases that the gtest filter selects, grouped by suite, in its own order."""
    if not pattern:
        return collections.OrderedDict()
    run = subprocess.run([exe, "--gtest_list_tests", "--gtest_filter=" + pattern], cwd=workdir,
                         capture_output=True, text=True, timeout=timeout)
    if run.returncode != 0:
        sys.exit(f"{exe} --gtest_list_tests failed ({run.returncode}):\n{run.stdout}{run.stderr}")
    suites = collections.OrderedDict()
    suite = None
    for line in run.stdout.splitlines():
        name = line.split("#", 1)[0].rstrip()  # typed and value-parameterised cases add a comment
        if not name:
            continue
        if not line.startswith(" "):
            suite = name[:-1] if name.endswith(".") else None  # a suite's line ends in its dot
            if suite is not None:
                suites[suite] = []
        elif suite is not None:
            suites[suite].append(name.strip())
    return suites


def bracket(text):
    return f"[==[{text}]==]"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--label", required=True)
    parser.add_argument("--threaded", default="", help="gtest patterns of the suites that run threads")
    parser.add_argument("--own", default="", help="gtest patterns of the cases that need a process each")
    parser.add_argument("--left-out", default="", help="gtest patterns of cases not registered at all")
    parser.add_argument("--case-timeout", type=int, default=300)
    parser.add_argument("--max-timeout", type=int, default=1800)
    parser.add_argument("--discovery-timeout", type=int, default=60)
    args = parser.parse_args()

    def select(pattern):
        if not pattern:
            return set()
        if args.left_out:
            pattern += "-" + args.left_out
        return {(s, c) for s, cases in listed(args.exe, args.workdir, args.discovery_timeout, pattern).items()
                for c in cases}

    every = listed(args.exe, args.workdir, args.discovery_timeout, "*")
    kept = select("*")
    threaded = select(args.threaded)
    own = select(args.own)

    lines = []

    def add(name, pattern, label, cases):
        timeout = min(args.case_timeout * cases, max(args.max_timeout, args.case_timeout))
        lines.append(f"add_test({bracket(name)} {bracket(args.exe)} {bracket('--gtest_filter=' + pattern)})")
        # The cost puts long suites first, so that no long one starts last.
        lines.append(f"set_tests_properties({bracket(name)} PROPERTIES LABELS {bracket(label)} TIMEOUT {timeout} "
                     f"COST {cases} WORKING_DIRECTORY {bracket(args.workdir)})")

    for suite, cases in every.items():
        for in_threads in (False, True):
            label = args.label + ("-threads" if in_threads else "")
            mine = [c for c in cases if (suite, c) in kept and ((suite, c) in threaded) == in_threads]
            for case in mine:
                if (suite, case) in own:
                    add(f"{suite}.{case}", f"{suite}.{case}", label, 1)
            shared = [c for c in mine if (suite, c) not in own]
            if not shared:
                continue
            others = [f"{suite}.{c}" for c in cases if c not in shared]
            pattern = f"{suite}.*" + ("-" + ":".join(others) if others else "")
            split = any((suite, c) in threaded for c in cases) and any((suite, c) not in threaded for c in cases)
            name = f"{suite}.*" + (" (threads)" if split and in_threads else "")
            add(name, pattern, label, len(shared))

    with open(args.out, "w") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
