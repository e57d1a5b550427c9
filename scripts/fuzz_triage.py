"""Tells whether a sanitizer report of a fuzz target starts inside a third-party library.

usage: fuzz_triage.py <program> <module-pattern>... < report
Exit 0 when the first stack frame of the report's first stack that is not a sanitizer interceptor (a frame
of the fuzz program itself without a source location) lies in a module matching one of the patterns;
exit 1 otherwise (the fault is ours, or the report has no stack)."""
import re
import sys

FRAME = re.compile(r"^\s*#\d+ 0x[0-9a-f]+\b(?P<rest>.*)$")
BUILD_ID = re.compile(r"\s*\(BuildId: [0-9a-f]+\)\s*$")
MODULE = re.compile(r"\s*\((?P<module>[^()+]+)\+0x[0-9a-f]+\)\s*$")
LOCATION = re.compile(r"\s(?P<location>\S+:\d+(?::\d+)?)\s*$")


def parseFrame(line):
    """(module, location) of a stack frame line, either possibly empty; None for other lines."""
    match = FRAME.match(line)
    if not match:
        return None
    rest = BUILD_ID.sub("", match.group("rest"))
    module = MODULE.search(rest)
    if module:
        return module.group("module"), ""
    location = LOCATION.search(rest)
    return "", location.group("location") if location else ""


def firstOwnFrame(report, program):
    for line in report.splitlines():
        frame = parseFrame(line)
        if frame is None:
            continue
        module, location = frame
        if module == program:
            continue  # the sanitizer's interceptor of malloc, free, memcpy, ... (no source location)
        return module, location
    return None


def main():
    program, patterns = sys.argv[1], sys.argv[2:]
    frame = firstOwnFrame(sys.stdin.read(), program)
    if frame is None:
        print("no stack in the report")
        return 1
    module, location = frame
    where = location or module
    if module and any(p in module for p in patterns):
        print(f"inside {module}")
        return 0
    print(f"at {where}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
