"""Command line of the stand-in core."""

import json
import os
import sys
import zlib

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


SRS_MAGIC = b"SRS"
SRS_VERSION = 3


def rule_set_command(args):
    """`rule-set compile|decompile [--output FILE] INPUT` in the stand-in's own binary form.

    The binary form here is "SRS", one version byte and the zlib-compressed
    source JSON: enough for tests to hand a binary file through, not the real
    core's encoding.
    """
    if not args or args[0] not in ("compile", "decompile"):
        return usage("rule-set: missing command (compile, decompile)")
    cmd, rest, output, inputs = args[0], args[1:], None, []
    i = 0
    while i < len(rest):
        if rest[i] in ("-o", "--output") and i + 1 < len(rest):
            output = rest[i + 1]
            i += 2
        elif rest[i].startswith("--output="):
            output = rest[i].split("=", 1)[1]
            i += 1
        else:
            inputs.append(rest[i])
            i += 1
    if len(inputs) != 1:
        return usage(f"rule-set {cmd}: exactly one input file expected")
    source = inputs[0]
    try:
        with open(source, "rb") as f:
            raw = f.read()
    except OSError as e:
        return usage(f"read {source}: {e.strerror}")
    try:
        if cmd == "decompile":
            if raw[:3] != SRS_MAGIC or len(raw) < 4:
                raise boxcheck.CheckError("invalid rule-set file: bad magic")
            try:
                data = json.loads(zlib.decompress(raw[4:]))
            except (zlib.error, ValueError) as e:
                raise boxcheck.CheckError(f"invalid rule-set file: {e}")
            boxcheck.rule_set_source("", data)
            out_bytes = (json.dumps(data, indent=2, ensure_ascii=False) + "\n").encode()
            default = source[:-4] + ".json" if source.endswith(".srs") else source + ".json"
        else:
            data = json.loads(raw)
            boxcheck.rule_set_source("", data)
            out_bytes = SRS_MAGIC + bytes([SRS_VERSION]) + zlib.compress(
                json.dumps(data, separators=(",", ":")).encode())
            default = source[:-5] + ".srs" if source.endswith(".json") else source + ".srs"
    except (boxcheck.CheckError, ValueError) as e:
        return usage(f"{cmd} rule-set {source}: {e}")
    try:
        with open(output or default, "wb") as f:
            f.write(out_bytes)
    except OSError as e:
        return usage(f"write {output or default}: {e.strerror}")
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
    if cmd == "rule-set":
        return rule_set_command(rest)
    if cmd == "run":
        import boxrun
        path, err = config_path(rest)
        if err:
            return usage(err)
        return boxrun.run(path)
    return usage(f"unknown command {cmd!r}")
