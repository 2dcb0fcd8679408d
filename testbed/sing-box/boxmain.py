"""Command line of the stand-in core."""

import os
import sys

import boxcheck

VERSION = "1.14.4"


def usage(message):
    sys.stderr.write(f"FATAL[0000] {message}\n")
    return 1


def config_path(args):
    path = None
    i = 0
    while i < len(args):
        a = args[i]
        if a in ("-c", "--config") and i + 1 < len(args):
            path = args[i + 1]
            i += 2
        elif a.startswith("--config="):
            path = a.split("=", 1)[1]
            i += 1
        elif a in ("-D", "--directory", "-C", "--config-directory") and i + 1 < len(args):
            i += 2
        elif a == "--disable-color":
            i += 1
        else:
            return None, f"unknown argument {a!r}"
    if path is None:
        return None, "missing configuration file (-c)"
    return path, None


def count_check(path):
    counter = os.environ.get("SINGBOX_STANDIN_CHECK_COUNT")
    if counter:
        fd = os.open(counter, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o644)
        try:
            os.write(fd, (path + "\n").encode())
        finally:
            os.close(fd)


def check(args):
    path, err = config_path(args)
    if err:
        return usage(err)
    count_check(path)
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as e:
        return usage(f"read config at {path}: {e.strerror}")
    pattern = os.environ.get("SINGBOX_STANDIN_CHECK_FAIL")
    if pattern and pattern.encode() in raw:
        return usage(f"decode config at {path}: stand-in check refuses pattern {pattern!r}")
    try:
        boxcheck.check_document(raw)
    except boxcheck.CheckError as e:
        return usage(f"decode config at {path}: {e}")
    return 0


def main(argv):
    if not argv:
        return usage("missing command (version, check, run)")
    cmd, rest = argv[0], argv[1:]
    if cmd == "version":
        version = os.environ.get("SINGBOX_STANDIN_VERSION", VERSION)
        sys.stdout.write(f"sing-box version {version}\n")
        return 0
    if cmd == "check":
        return check(rest)
    if cmd == "run":
        import boxrun
        path, err = config_path(rest)
        if err:
            return usage(err)
        return boxrun.run(path)
    return usage(f"unknown command {cmd!r}")
