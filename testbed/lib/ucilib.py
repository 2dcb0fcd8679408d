"""Package files and change files of the stand-in uci, shared by the uci, ubus and fw4 stand-ins
and the netifd model.

A package is an ordered list of sections; a section has a name, a type, whether it is anonymous,
and an ordered mapping of options whose values are a string or a list of strings. An anonymous
section is named as OpenWrt names it: "cfg", the section's position in the package (1-based, two
hex digits at least) and a 16-bit hash of its type, so the name stays while options change and
shifts when an earlier section comes or goes.

Package files and change files share one word syntax: blanks separate words, '...' is literal
(newlines included), "..." takes backslash escapes, a backslash outside quotes takes the next
character as it is, and an unquoted # ends the line. A change file holds one change per line:
"pkg.sec.opt='value'" (set; a section's type when there is no option), "-pkg.sec[.opt]" (delete;
"=INDEX" deletes one list item), "+pkg.sec='type'" (an added, anonymous section),
"|pkg.sec.opt='item'" (list addition), "~pkg.sec.opt='item'" (list removal), "@pkg.sec[.opt]=new"
(rename) and "^pkg.sec=N" (reorder).
"""

import os
import re

NAME = re.compile(r'^[A-Za-z0-9_]+$')
PACKAGE = re.compile(r'^[A-Za-z0-9_-]+$')
# Section types may hold a dash as well ("wifi-iface", "wifi-device").
TYPE = re.compile(r'^[A-Za-z0-9_-]+$')
REFERENCE = re.compile(r'^@([A-Za-z0-9_-]+)\[(-?[0-9]+)\]$')
BLANKS = ' \t\r\n'


class UciError(Exception):
    pass


def type_hash(type_):
    h = 5381
    for c in type_.encode('utf-8', 'surrogateescape'):
        h = (h * 33 + c) & 0xffffffff
    return (h & 0x7fffffff) & 0xffff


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
        self.allocated = 0   # sections made so far: the position part of an anonymous name
        self.changes = 0     # change lines that applied while loading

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
        if -len(of_type) <= i < len(of_type):
            return of_type[i]
        return None

    def next_name(self, type_):
        return 'cfg%02x%04x' % (self.allocated + 1, type_hash(type_))

    def new_section(self, type_, name=None, anonymous=False):
        if name is None:
            name, anonymous = self.next_name(type_), True
        self.allocated += 1
        s = Section(name, type_, anonymous)
        self.sections.append(s)
        return s


def statements(text):
    """(words, raw text) of every statement: a statement ends at an unquoted newline. Raises
    UciError('Parse error') for an unterminated quote."""
    i, n = 0, len(text)
    words, start = [], 0
    while i < n:
        c = text[i]
        if c == '\n':
            if words:
                yield words, text[start:i]
            words, i = [], i + 1
            start = i
            continue
        if c in BLANKS:
            i += 1
            continue
        if c == '#':
            while i < n and text[i] != '\n':
                i += 1
            continue
        if not words:
            start = i
        word = []
        while i < n and text[i] not in BLANKS:
            c = text[i]
            if c == '#':
                break
            if c == "'":
                j = text.find("'", i + 1)
                if j < 0:
                    raise UciError('Parse error')
                word.append(text[i + 1:j])
                i = j + 1
            elif c == '"':
                i += 1
                while i < n and text[i] != '"':
                    if text[i] == '\\' and i + 1 < n:
                        i += 1
                    word.append(text[i])
                    i += 1
                if i >= n:
                    raise UciError('Parse error')
                i += 1
            elif c == '\\':
                if i + 1 < n and text[i + 1] == '\n':
                    i += 2  # a line continued
                elif i + 1 < n:
                    word.append(text[i + 1])
                    i += 2
                else:
                    i += 1
            else:
                word.append(c)
                i += 1
        words.append(''.join(word))
    if words:
        yield words, text[start:]


def quote(value):
    return "'" + value.replace("'", "'\\''") + "'"


# ------------------------------------------------------------------ edits (one each, as uci applies them)

def set_section(pkg, name, type_):
    """True when something changed."""
    sec = pkg.find(name)
    if sec is None:
        pkg.new_section(type_, name)
        return True
    if sec.type == type_:
        return False
    sec.type = type_
    return True


def set_option(sec, opt, value):
    """An empty value deletes; setting the current value changes nothing."""
    if value == '':
        return sec.options.pop(opt, None) is not None
    if sec.options.get(opt) == value:
        return False
    sec.options[opt] = value
    return True


def add_list(sec, opt, value):
    old = sec.options.get(opt)
    if isinstance(old, list):
        old.append(value)
    elif old is None:
        sec.options[opt] = [value]
    else:
        sec.options[opt] = [old, value]
    return True


def del_list(sec, opt, value):
    old = sec.options.get(opt)
    if not isinstance(old, list) or value not in old:
        return False
    kept = [v for v in old if v != value]
    if kept:
        sec.options[opt] = kept
    else:
        del sec.options[opt]
    return True


def delete_list_item(sec, opt, index):
    old = sec.options.get(opt)
    if not isinstance(old, list) or not 0 <= index < len(old):
        return False
    del old[index]
    if not old:
        del sec.options[opt]
    return True


def rename_option(sec, opt, new):
    if opt not in sec.options:
        return False
    sec.options = {(new if k == opt else k): v for k, v in sec.options.items() if k != new or k == opt}
    return True


def reorder(pkg, sec, index):
    pkg.sections.remove(sec)
    pkg.sections.insert(max(0, min(index, len(pkg.sections))), sec)
    return True


# ------------------------------------------------------------------ package files

def parse_package(name, text):
    pkg = Package(name)
    current = None
    for words, _ in statements(text):
        kind = words[0]
        if kind == 'package':
            continue
        if kind == 'config':
            if len(words) < 2 or not TYPE.match(words[1]):
                raise UciError('Parse error')
            if len(words) > 2 and words[2] != '':
                if not NAME.match(words[2]):
                    raise UciError('Parse error')
                # A second section of one name (a rename onto a taken name, committed) is the
                # first one continued.
                current = pkg.find(words[2])
                if current is None:
                    current = pkg.new_section(words[1], words[2])
                else:
                    current.type = words[1]
            else:
                current = pkg.new_section(words[1])
            continue
        if kind in ('option', 'list'):
            if current is None or len(words) < 3 or not NAME.match(words[1]):
                raise UciError('Parse error')
            if kind == 'option':
                set_option(current, words[1], words[2])
            else:
                add_list(current, words[1], words[2])
            continue
        raise UciError('Parse error')
    return pkg


def write_package(pkg):
    """As uci commits a package: a blank line before every section and one at the end."""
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
    out.append('\n')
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
    if (not PACKAGE.match(pkg) or (sec is not None and not (NAME.match(sec) or REFERENCE.match(sec)))
            or (opt is not None and not NAME.match(opt))):
        raise UciError('Invalid argument')
    return pkg, sec, opt, value


# ------------------------------------------------------------------ change files

def change_line(prefix, pkg, sec, opt=None, value=None):
    path = pkg + '.' + sec + ('.' + opt if opt else '')
    if value is None:
        return prefix + path + '\n'
    return prefix + path + '=' + quote(value) + '\n'


def apply_change(pkg, word):
    """Applies one change line (its single word, unquoted); False when it does not apply."""
    prefix = ''
    if word and word[0] in '-+|~@^':
        prefix, word = word[0], word[1:]
    path, value = (word.split('=', 1) + [None])[:2]
    parts = path.split('.')
    if len(parts) < 2 or len(parts) > 3 or parts[0] != pkg.name:
        return False
    sec_name, opt = parts[1], parts[2] if len(parts) > 2 else None
    sec = pkg.find(sec_name)
    if prefix == '+':
        if opt is not None or value is None or not TYPE.match(value):
            return False
        if sec is None:
            pkg.new_section(value, sec_name, anonymous=True)
        else:
            sec.type = value
            sec.anonymous = True
        return True
    if prefix == '' and opt is None:
        if value is None or not NAME.match(sec_name):
            return False
        if value == '':
            if sec is None:
                return False
            pkg.sections.remove(sec)
            return True
        if not TYPE.match(value):
            return False
        set_section(pkg, sec_name, value)
        return True
    if sec is None:
        return False
    if prefix == '-':
        if opt is None:
            pkg.sections.remove(sec)
            return True
        if opt not in sec.options:
            return False
        if value is not None and isinstance(sec.options[opt], list):
            try:
                return delete_list_item(sec, opt, int(value))
            except ValueError:
                return False
        del sec.options[opt]
        return True
    if value is None:
        return False
    if prefix == '@':
        if not NAME.match(value):
            return False
        if opt is None:
            sec.name = value
            sec.anonymous = False
            return True
        return rename_option(sec, opt, value)
    if prefix == '^':
        try:
            return reorder(pkg, sec, int(value))
        except ValueError:
            return False
    if opt is None:
        return False
    if prefix == '|':
        return add_list(sec, opt, value)
    if prefix == '~':
        return del_list(sec, opt, value)
    set_option(sec, opt, value)
    return True


def read_text(path):
    """A file's text, every byte kept (carriage returns included); None when it is absent."""
    try:
        with open(path, 'rb') as f:
            return f.read().decode('utf-8', 'surrogateescape')
    except FileNotFoundError:
        return None


def load(confdir, name, delta_dirs=()):
    """The package as committed (file) plus the changes of each directory in order (a directory
    named twice is read twice); None if absent. pkg.changes counts the change lines that applied:
    a line that no longer applies (its section is gone) counts for nothing."""
    text = read_text(os.path.join(confdir, name))
    if text is None:
        return None
    pkg = parse_package(name, text)
    for d in delta_dirs:
        changes = read_text(os.path.join(d, name))
        if changes is None:
            continue
        for words, _ in statements(changes):
            if apply_change(pkg, words[0]):
                pkg.changes += 1
    return pkg
