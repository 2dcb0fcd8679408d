"""Package files and delta files of the stand-in uci, shared by the uci and ubus stand-ins.

A package is an ordered list of sections; a section has a name, a type, whether it was anonymous
in the file, and an ordered mapping of options whose values are a string or a list of strings.
"""

import os
import re
import zlib

NAME = re.compile(r'^[A-Za-z0-9_]+$')
# Section types may hold a dash as well ("wifi-iface", "wifi-device").
TYPE = re.compile(r'^[A-Za-z0-9_-]+$')
REFERENCE = re.compile(r'^@([A-Za-z0-9_-]+)\[(-?[0-9]+)\]$')


class UciError(Exception):
    pass


class Section:
    def __init__(self, name, type_, anonymous=False):
        self.name = name
        self.type = type_
        self.anonymous = anonymous
        self.options = {}


class Package:
    def __init__(self, name):
        self.name = name
        self.sections = []

    def find(self, name):
        for s in self.sections:
            if s.name == name:
                return s
        return None

    def resolve(self, ref):
        """A section name, or @type[i] (negative i counts from the end)."""
        m = REFERENCE.match(ref)
        if not m:
            return self.find(ref)
        of_type = [s for s in self.sections if s.type == m.group(1)]
        i = int(m.group(2))
        try:
            return of_type[i]
        except IndexError:
            return None


def tokens(line):
    """Words of one line: bare, 'single' or "double" quoted (backslash escapes); # starts a comment."""
    out = []
    i, n = 0, len(line)
    while i < n:
        c = line[i]
        if c in ' \t\r\n':
            i += 1
            continue
        if c == '#':
            break
        word = ''
        while i < n and line[i] not in ' \t\r\n':
            c = line[i]
            if c == "'":
                j = line.find("'", i + 1)
                if j < 0:
                    raise UciError('unterminated quote')
                word += line[i + 1:j]
                i = j + 1
            elif c == '"':
                i += 1
                while i < n and line[i] != '"':
                    if line[i] == '\\' and i + 1 < n:
                        i += 1
                    word += line[i]
                    i += 1
                if i >= n:
                    raise UciError('unterminated quote')
                i += 1
            elif c == '\\' and i + 1 < n:
                word += line[i + 1]
                i += 2
            else:
                word += c
                i += 1
        out.append(word)
    return out


def anonymous_name(index, type_, options):
    seed = type_ + ''.join(k + '=' + (v if isinstance(v, str) else ' '.join(v)) for k, v in options.items())
    return 'cfg%02x%04x' % (index & 0xff, zlib.crc32(seed.encode()) & 0xffff)


def parse_package(name, text):
    pkg = Package(name)
    current = None
    for raw in text.splitlines():
        words = tokens(raw)
        if not words:
            continue
        kind = words[0]
        if kind == 'package':
            continue
        if kind == 'config':
            if len(words) < 2 or not TYPE.match(words[1]):
                raise UciError('Parse error')
            if len(words) > 2:
                if not NAME.match(words[2]):
                    raise UciError('Parse error')
                current = pkg.find(words[2])
                if current is None:
                    current = Section(words[2], words[1])
                    pkg.sections.append(current)
                else:
                    current.type = words[1]
            else:
                current = Section(None, words[1], True)
                pkg.sections.append(current)
            continue
        if kind in ('option', 'list'):
            if current is None or len(words) < 3 or not NAME.match(words[1]):
                raise UciError('Parse error')
            if kind == 'option':
                current.options[words[1]] = words[2]
            else:
                old = current.options.get(words[1])
                if isinstance(old, list):
                    old.append(words[2])
                else:
                    current.options[words[1]] = [words[2]]
            continue
        raise UciError('Parse error')
    for i, s in enumerate(pkg.sections):
        if s.name is None:
            s.name = anonymous_name(i, s.type, s.options)
    return pkg


def quote(value):
    return "'" + value.replace("'", "'\\''") + "'"


def write_package(pkg):
    out = []
    for s in pkg.sections:
        if s.anonymous:
            out.append('\nconfig %s\n' % s.type)
        else:
            out.append('\nconfig %s %s\n' % (s.type, quote(s.name)))
        for k, v in s.options.items():
            if isinstance(v, list):
                for item in v:
                    out.append('\tlist %s %s\n' % (k, quote(item)))
            else:
                out.append('\toption %s %s\n' % (k, quote(v)))
    return ''.join(out)


def split_path(path):
    """pkg[.sec[.opt]][=value] -> (pkg, sec, opt, value); value None when there is no '='."""
    value = None
    if '=' in path:
        path, value = path.split('=', 1)
    parts = path.split('.')
    if len(parts) > 3:
        raise UciError('Invalid argument')
    parts += [None] * (3 - len(parts))
    pkg, sec, opt = parts
    if (not NAME.match(pkg) or (sec is not None and not (NAME.match(sec) or REFERENCE.match(sec)))
            or (opt is not None and not NAME.match(opt))):
        raise UciError('Invalid argument')
    return pkg, sec, opt, value


def delta_line(prefix, pkg, sec, opt=None, value=None):
    path = pkg + '.' + sec + ('.' + opt if opt else '')
    if value is None:
        return prefix + path + '\n'
    return prefix + path + '=' + (quote(value) if opt else value) + '\n'


def apply_delta(pkg, line, empty_deletes=False):
    line = line.rstrip('\n')
    if not line:
        return
    prefix = ''
    if line[0] in '-+@':
        prefix, line = line[0], line[1:]
    path, value = (line.split('=', 1) + [None])[:2]
    parts = path.split('.')
    if len(parts) < 2 or parts[0] != pkg.name:
        return
    sec_name, opt = parts[1], parts[2] if len(parts) > 2 else None
    if value is not None and opt is not None:
        words = tokens(value)
        value = words[0] if words else ''
    sec = pkg.resolve(sec_name)
    if prefix == '-':
        if sec is None:
            return
        if opt is None:
            pkg.sections.remove(sec)
        else:
            sec.options.pop(opt, None)
        return
    if prefix == '@':
        if sec is not None:
            sec.name = value
            sec.anonymous = False
        return
    if opt is None:
        if sec is None:
            pkg.sections.append(Section(sec_name, value))
        else:
            sec.type = value
        return
    if sec is None:
        return
    if prefix == '+':
        old = sec.options.get(opt)
        if isinstance(old, list):
            old.append(value)
        elif old is None:
            sec.options[opt] = [value]
        else:
            sec.options[opt] = [old, value]
        return
    if value == '' and empty_deletes:
        sec.options.pop(opt, None)
    else:
        sec.options[opt] = value


def load(confdir, name, delta_dirs=(), empty_deletes=False):
    """The package as committed (file) plus the deltas of each directory in order; None if absent."""
    path = os.path.join(confdir, name)
    try:
        with open(path, encoding='utf-8', errors='surrogateescape') as f:
            text = f.read()
    except FileNotFoundError:
        return None
    pkg = parse_package(name, text)
    for d in delta_dirs:
        try:
            with open(os.path.join(d, name), encoding='utf-8', errors='surrogateescape') as f:
                for line in f:
                    apply_delta(pkg, line, empty_deletes)
        except FileNotFoundError:
            pass
    return pkg
