"""Structural check of a proxy-core document, the way `sing-box check` sees it.

Only the parts of the format that ovelix writes (and the node outbounds users
paste) are described here. Every object refuses keys it does not know, every
number that must be an integer refuses a fraction, and every tag a document
refers to must be defined in it.
"""

import ipaddress
import json
import re
import warnings


class CheckError(Exception):
    pass


def fail(path, message):
    raise CheckError(f"{path}: {message}" if path else message)


# ---------------------------------------------------------------- value types

def is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def want_str(path, v):
    if not isinstance(v, str):
        fail(path, f"json: cannot unmarshal {kind(v)} into Go value of type string")
    return v


def want_bool(path, v):
    if not isinstance(v, bool):
        fail(path, f"json: cannot unmarshal {kind(v)} into Go value of type bool")
    return v


def want_int(path, v, lo, hi, go_type):
    if not is_int(v):
        if isinstance(v, float):
            fail(path, f"json: cannot unmarshal number {json.dumps(v)} into Go value of type {go_type}")
        fail(path, f"json: cannot unmarshal {kind(v)} into Go value of type {go_type}")
    if v < lo or v > hi:
        fail(path, f"json: cannot unmarshal number {v} into Go value of type {go_type}")
    return v


def want_port(path, v):
    return want_int(path, v, 0, 65535, "uint16")


def want_mark(path, v):
    # A mark may also be written as a hexadecimal string.
    if isinstance(v, str):
        try:
            n = int(v, 0)
        except ValueError:
            fail(path, f"invalid routing mark {v!r}")
        if 0 <= n <= 0xFFFFFFFF:
            return n
        fail(path, f"invalid routing mark {v!r}")
    return want_int(path, v, 0, 0xFFFFFFFF, "uint32")


def want_obj(path, v):
    if not isinstance(v, dict):
        fail(path, f"json: cannot unmarshal {kind(v)} into Go value of type object")
    return v


def want_list(path, v):
    if not isinstance(v, list):
        fail(path, f"json: cannot unmarshal {kind(v)} into Go value of type array")
    return v


def listable(item):
    """A value written either as one item or as a list of items."""
    def check(path, v):
        if isinstance(v, list):
            return [item(f"{path}[{i}]", x) for i, x in enumerate(v)]
        return [item(path, v)]
    return check


def kind(v):
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "bool"
    if isinstance(v, (int, float)):
        return "number"
    if isinstance(v, str):
        return "string"
    if isinstance(v, list):
        return "array"
    return "object"


def one_of(*choices):
    def check(path, v):
        want_str(path, v)
        if v not in choices:
            fail(path, f"unknown value {v!r}")
        return v
    return check


def any_value(path, v):
    return v


def any_obj(path, v):
    return want_obj(path, v)


def addr_text(path, v):
    want_str(path, v)
    if not parse_addr(v):
        fail(path, f"ParseAddr({v!r}): invalid IP address")
    return v


def parse_addr(text):
    if "%" in text:
        return None
    try:
        return ipaddress.ip_address(text)
    except ValueError:
        return None


def parse_cidr(text):
    """An address prefix or a bare address, host bits allowed; None when invalid."""
    if "%" in text:
        return None
    try:
        if "/" in text:
            addr, _, length = text.partition("/")
            if not length.isdigit() or (len(length) > 1 and length[0] == "0"):
                return None
            ipaddress.ip_address(addr)
            return ipaddress.ip_network(text, strict=False)
        return ipaddress.ip_network(text)
    except ValueError:
        return None


def cidr_text(path, v):
    want_str(path, v)
    if parse_cidr(v) is None:
        fail(path, f"parse ip_cidr {v!r}: invalid prefix")
    return v


# Go's \p names the stand-in knows, as Python class contents (approximations are fine: they only
# decide what a domain pattern matches inside the stand-in).
UNICODE_CLASSES = {
    "L": r"^\W\d_", "Lu": "A-Z\u00c0-\u00de", "Ll": "a-z\u00df-\u00ff", "N": r"\d", "Nd": r"\d",
    "P": r"!-/:-@\[-`{-~\u3000-\u303f\uff01-\uff0f", "S": r"$+<->^`|~", "Z": r"\s",
    "Han": "\u2e80-\u2fdf\u3005\u3007\u3021-\u3029\u3038-\u303b\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff"
           "\U00020000-\U0003134f",
    "Latin": "A-Za-z\u00aa\u00ba\u00c0-\u00d6\u00d8-\u00f6\u00f8-\u024f", "Greek": "\u0370-\u03ff",
    "Cyrillic": "\u0400-\u04ff", "Arabic": "\u0600-\u06ff", "Hebrew": "\u0590-\u05ff",
    "Hiragana": "\u3041-\u309f", "Katakana": "\u30a0-\u30ff", "Hangul": "\u1100-\u11ff\uac00-\ud7af",
    "Thai": "\u0e00-\u0e7f",
}
POSIX_CLASSES = {
    "alnum": "0-9A-Za-z", "alpha": "A-Za-z", "ascii": r"\x00-\x7f", "blank": r"\t ",
    "cntrl": r"\x00-\x1f\x7f", "digit": "0-9", "graph": r"!-~", "lower": "a-z", "print": r" -~",
    "punct": r"!-/:-@\[-`{-~", "space": r"\t\n\v\f\r ", "upper": "A-Z", "word": "0-9A-Za-z_",
    "xdigit": "0-9A-Fa-f",
}
REPEAT = re.compile(r"\{(\d+)(,(\d*))?\}")


def go_regex_to_python(text):
    r"""The pattern in Python's syntax, refusing what Go's regexp (RE2) refuses and taking the Go
    forms Python lacks (\p classes, \Q...\E, \x{...}, (?<name>...), POSIX classes, the U flag)."""
    def bad(code, what):
        raise re.error(f"{code}: `{what}`")

    out, i, n = [], 0, len(text)
    groups = [[]]  # per open group: the scoped flag groups opened inside it
    repeated = False  # the last item was a repetition: another one right after it is refused

    def escape(i, in_class):
        """Translates the escape at text[i] == '\\'; returns (python text, next index)."""
        if i + 1 >= n:
            bad("trailing backslash at end of expression", "")
        c = text[i + 1]
        if c in "pP":
            j = i + 2
            if j < n and text[j] == "{":
                k = text.find("}", j)
                if k < 0:
                    bad("invalid character class range", text[i:])
                name, j = text[j + 1:k], k + 1
            elif j < n:
                name, j = text[j], j + 1
            else:
                bad("invalid character class range", text[i:])
            negate = name.startswith("^")
            name = name.lstrip("^")
            if name not in UNICODE_CLASSES:
                bad("invalid character class range", text[i:j])
            body = UNICODE_CLASSES[name]
            if (c == "P") != negate:
                if in_class:  # a negated class inside a class: near enough for the stand-in
                    return body, j
                return "[^" + body.lstrip("^") + "]" if not body.startswith("^") else "[" + body[1:] + "]", j
            return (body if in_class else "[" + body + "]"), j
        if c == "Q":
            k = text.find(r"\E", i + 2)
            literal = text[i + 2:] if k < 0 else text[i + 2:k]
            return "".join(re.escape(ch) for ch in literal), (n if k < 0 else k + 2)
        if c == "x":
            if i + 2 < n and text[i + 2] == "{":
                k = text.find("}", i + 3)
                digits = text[i + 3:k] if k > 0 else ""
                if not digits or any(ch not in "0123456789abcdefABCDEF" for ch in digits) or int(digits, 16) > 0x10FFFF:
                    bad("invalid escape sequence", text[i:k + 1 if k > 0 else n])
                return "\\U%08x" % int(digits, 16), k + 1
            digits = text[i + 2:i + 4]
            if len(digits) < 2 or any(ch not in "0123456789abcdefABCDEF" for ch in digits):
                bad("invalid escape sequence", text[i:i + 4])
            return "\\x" + digits, i + 4
        if c in "01234567":
            j = i + 1
            while j < n and j < i + 4 and text[j] in "01234567":
                j += 1
            if c != "0" and j == i + 2:
                bad("invalid escape sequence", text[i:j])  # a back-reference
            return "\\U%08x" % int(text[i + 1:j], 8), j
        if c == "z" and not in_class:
            return r"\Z", i + 2
        if c in "afnrtvdDsSwW" or (c in "bBA" and not in_class):
            return "\\" + c, i + 2
        if c.isascii() and not c.isalnum():
            return re.escape(c) if c != "_" else "_", i + 2
        bad("invalid escape sequence", text[i:i + 2])

    while i < n:
        c = text[i]
        if c == "\\":
            piece, i = escape(i, False)
            out.append(piece)
            repeated = False
            continue
        if c == "[":
            j = i + 1
            body = ["["]
            if j < n and text[j] == "^":
                body.append("^")
                j += 1
            first = True
            while True:
                if j >= n:
                    bad("missing closing ]", text[i:])
                ch = text[j]
                if ch == "]" and not first:
                    j += 1
                    break
                first = False
                if ch == "[" and text.startswith("[:", j):
                    k = text.find(":]", j + 2)
                    name = text[j + 2:k] if k > 0 else ""
                    if name.lstrip("^") in POSIX_CLASSES:
                        body.append(POSIX_CLASSES[name.lstrip("^")])  # negated form: near enough
                        j = k + 2
                        continue
                if ch == "\\":
                    piece, j = escape(j, True)
                    body.append(piece)
                    continue
                body.append("\\" + ch if ch in "[]&~|" else ch)
                j += 1
            body.append("]")
            out.append("".join(body))
            i = j
            repeated = False
            continue
        if c == "(":
            groups.append([])
            if text.startswith("(?P<", i) or (text.startswith("(?<", i) and text[i + 3:i + 4] not in ("=", "!")):
                k = text.find(">", i)
                name = text[text.index("<", i) + 1:k] if k > 0 else ""
                if not re.fullmatch(r"[A-Za-z0-9_]+", name):
                    bad("invalid named capture", text[i:k + 1 if k > 0 else n])
                out.append("(?P<" + name + ">")
                i = k + 1
            elif text.startswith("(?", i):
                m = re.match(r"\(\?([imsU]*)(?:-([imsU]*))?([:)])", text[i:])
                if not m or (m.group(2) is not None and not m.group(2)) or m.group(0) in ("(?:", "(?)"):
                    if not m or m.group(0) != "(?:":
                        bad("invalid or unsupported Perl syntax", text[i:i + 3])
                on, off = m.group(1).replace("U", ""), (m.group(2) or "").replace("U", "")
                flags = "(?%s%s:" % (on, "-" + off if off else "")
                if m.group(3) == ":":
                    out.append(flags)
                else:
                    # Flags for the rest of the enclosing group (Python wants them scoped): opened
                    # here, closed with the group, and reopened after each "|" of it.
                    groups.pop()
                    out.append(flags)
                    groups[-1].append(flags)
                i += m.end()
            else:
                out.append("(")
                i += 1
            repeated = False
            continue
        if c == "|":
            scoped = groups[-1]
            out.append(")" * len(scoped) + "|" + "".join(scoped))
            i += 1
            repeated = False
            continue
        if c == ")":
            if len(groups) == 1:
                bad("unexpected )", text)
            out.append(")" * len(groups.pop()) + ")")
            i += 1
            repeated = False
            continue
        if c in "*+?" or (c == "{" and REPEAT.match(text, i)):
            if repeated:
                bad("invalid nested repetition operator", text[i - 1:i + 1])
            if c == "{":
                m = REPEAT.match(text, i)
                lo = int(m.group(1))
                hi = lo if m.group(2) is None else (int(m.group(3)) if m.group(3) else None)
                if lo > 1000 or (hi is not None and (hi > 1000 or hi < lo)):
                    bad("invalid repeat count", m.group(0))
                out.append(m.group(0))
                i = m.end()
            else:
                out.append(c)
                i += 1
            if i < n and text[i] == "?":
                out.append("?")
                i += 1
            repeated = True
            continue
        out.append("\\{" if c == "{" else c)  # a brace that starts no repeat count is a literal
        i += 1
        repeated = False
    if len(groups) > 1:
        bad("missing closing )", text)
    return "".join(out) + ")" * len(groups[0])


def compile_regex(text):
    r"""Compile a pattern with the syntax of Go's regexp package (RE2): lookaround, back-references,
    nested repetitions and repeat counts over 1000 are refused; \p classes, \Q...\E, \x{...} and
    (?<name>...) are taken."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return re.compile(go_regex_to_python(text))


def regex_text(path, v):
    want_str(path, v)
    try:
        compile_regex(v)
    except re.error as e:
        fail(path, f"error parsing regexp: {e}: `{v}`")
    return v


PORT_RANGE = re.compile(r"^(\d*):(\d*)$")


def port_range_text(path, v):
    want_str(path, v)
    m = PORT_RANGE.match(v)
    if not m or (m.group(1) == "" and m.group(2) == ""):
        fail(path, f"bad port range: {v}")
    for part in m.groups():
        if part and int(part) > 65535:
            fail(path, f"bad port range: {v}")
    return v


DURATION = re.compile(r"^(0|([0-9]+(\.[0-9]*)?|\.[0-9]+)(ns|us|µs|ms|s|m|h))+$")


def duration_text(path, v):
    want_str(path, v)
    if v != "0" and not DURATION.match(v):
        fail(path, f"time: invalid duration {v!r}")
    return v


HOST_NAME = re.compile(r"^[A-Za-z0-9](?:[A-Za-z0-9.-]{0,251}[A-Za-z0-9])?\.?$")


def server_text(path, v):
    want_str(path, v)
    if not parse_addr(v) and not HOST_NAME.match(v):
        fail(path, f"invalid server address {v!r}")
    return v


listable_str = listable(want_str)
listable_port = listable(want_port)


def string_map(path, v):
    want_obj(path, v)
    for k, x in v.items():
        if not isinstance(x, (str, list)):
            fail(f"{path}.{k}", f"json: cannot unmarshal {kind(x)} into Go value of type string")
    return v


# ---------------------------------------------------------------- objects

def fields(path, v, table, required=()):
    want_obj(path, v)
    for key, value in v.items():
        check = table.get(key)
        if check is None:
            fail(path, f"json: unknown field {json.dumps(key)}")
        check(f"{path}.{key}" if path else key, value)
    for key in required:
        if key not in v:
            fail(path, f"missing {key}")
    return v


def fields_of(table, required=()):
    return lambda path, v: fields(path, v, table, required)


LOG = {
    "disabled": want_bool,
    "level": one_of("trace", "debug", "info", "warn", "warning", "error", "fatal", "panic"),
    "output": want_str,
    "timestamp": want_bool,
}

LISTEN = {
    "tag": want_str,
    "type": want_str,
    "listen": addr_text,
    "listen_port": want_port,
    "bind_interface": want_str,
    "routing_mark": want_mark,
    "reuse_addr": want_bool,
    "netns": want_str,
    "tcp_keep_alive": duration_text,
    "tcp_keep_alive_interval": duration_text,
    "tcp_fast_open": want_bool,
    "tcp_multi_path": want_bool,
    "udp_fragment": want_bool,
    "udp_timeout": duration_text,
    "detour": want_str,
}

USER = fields_of({"username": want_str, "password": want_str})

INBOUNDS = {
    "tproxy": {**LISTEN, "network": listable(one_of("tcp", "udp"))},
    "direct": {**LISTEN, "network": listable(one_of("tcp", "udp")),
               "override_address": want_str, "override_port": want_port},
    "mixed": {**LISTEN, "users": listable(USER), "set_system_proxy": want_bool},
    "socks": {**LISTEN, "users": listable(USER)},
    "http": {**LISTEN, "users": listable(USER), "tls": any_obj, "set_system_proxy": want_bool},
}

DIAL = {
    "tag": want_str,
    "type": want_str,
    "detour": want_str,
    "bind_interface": want_str,
    "inet4_bind_address": addr_text,
    "inet6_bind_address": addr_text,
    "bind_address_no_port": want_bool,
    "routing_mark": want_mark,
    "reuse_addr": want_bool,
    "netns": want_str,
    "connect_timeout": duration_text,
    "tcp_fast_open": want_bool,
    "tcp_multi_path": want_bool,
    "tcp_keep_alive": duration_text,
    "tcp_keep_alive_interval": duration_text,
    "disable_tcp_keep_alive": want_bool,
    "udp_fragment": want_bool,
    "domain_resolver": any_value,  # a server tag or a resolver object, checked with the tags
    "network_strategy": want_str,
    "network_type": listable_str,
    "fallback_network_type": listable_str,
    "fallback_delay": duration_text,
    "domain_strategy": one_of("", "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"),
}

TLS = {
    "enabled": want_bool,
    "disable_sni": want_bool,
    "server_name": want_str,
    "insecure": want_bool,
    "alpn": listable_str,
    "min_version": want_str,
    "max_version": want_str,
    "cipher_suites": listable_str,
    "curve_preferences": listable_str,
    "certificate": listable_str,
    "certificate_path": want_str,
    "certificate_public_key_sha256": listable_str,
    "client_certificate": listable_str,
    "client_certificate_path": want_str,
    "client_key": listable_str,
    "client_key_path": want_str,
    "fragment": want_bool,
    "fragment_fallback_delay": duration_text,
    "record_fragment": want_bool,
    "ech": any_obj,
    "utls": any_obj,
    "reality": any_obj,
}
tls_obj = fields_of(TLS)

SERVER = {"server": server_text, "server_port": want_port}
NET = {"network": one_of("", "tcp", "udp")}
MUX = {"multiplex": any_obj}
TRANSPORT = {"transport": any_obj}

OUTBOUNDS = {
    "direct": {**DIAL, "override_address": want_str, "override_port": want_port},
    "block": {"tag": want_str, "type": want_str},
    "socks": {**DIAL, **SERVER, **NET, "version": one_of("4", "4a", "5"), "username": want_str,
              "password": want_str, "udp_over_tcp": any_value},
    "http": {**DIAL, **SERVER, "username": want_str, "password": want_str, "path": want_str,
             "headers": string_map, "tls": tls_obj},
    "shadowsocks": {**DIAL, **SERVER, **NET, **MUX, "method": want_str, "password": want_str,
                    "plugin": want_str, "plugin_opts": want_str, "udp_over_tcp": any_value},
    "vmess": {**DIAL, **SERVER, **NET, **MUX, **TRANSPORT, "uuid": want_str, "security": want_str,
              "alter_id": lambda p, v: want_int(p, v, 0, 65535, "int"), "global_padding": want_bool,
              "authenticated_length": want_bool, "tls": tls_obj, "packet_encoding": want_str},
    "vless": {**DIAL, **SERVER, **NET, **MUX, **TRANSPORT, "uuid": want_str, "flow": want_str,
              "tls": tls_obj, "packet_encoding": want_str},
    "trojan": {**DIAL, **SERVER, **NET, **MUX, **TRANSPORT, "password": want_str, "tls": tls_obj},
    "hysteria": {**DIAL, **SERVER, **NET, "server_ports": listable_str, "hop_interval": duration_text,
                 "up": want_str, "up_mbps": lambda p, v: want_int(p, v, 0, 2**31 - 1, "int"),
                 "down": want_str, "down_mbps": lambda p, v: want_int(p, v, 0, 2**31 - 1, "int"),
                 "obfs": want_str, "auth": want_str, "auth_str": want_str,
                 "recv_window_conn": lambda p, v: want_int(p, v, 0, 2**63 - 1, "uint64"),
                 "recv_window": lambda p, v: want_int(p, v, 0, 2**63 - 1, "uint64"),
                 "disable_mtu_discovery": want_bool, "tls": tls_obj},
    "hysteria2": {**DIAL, **SERVER, **NET, "server_ports": listable_str, "hop_interval": duration_text,
                  "up_mbps": lambda p, v: want_int(p, v, 0, 2**31 - 1, "int"),
                  "down_mbps": lambda p, v: want_int(p, v, 0, 2**31 - 1, "int"),
                  "obfs": any_obj, "password": want_str, "tls": tls_obj, "brutal_debug": want_bool},
    "tuic": {**DIAL, **SERVER, **NET, "uuid": want_str, "password": want_str,
             "congestion_control": want_str, "udp_relay_mode": want_str, "udp_over_stream": want_bool,
             "zero_rtt_handshake": want_bool, "heartbeat": duration_text, "tls": tls_obj},
    "anytls": {**DIAL, **SERVER, "password": want_str, "idle_session_check_interval": duration_text,
               "idle_session_timeout": duration_text,
               "min_idle_session": lambda p, v: want_int(p, v, 0, 2**31 - 1, "int"), "tls": tls_obj},
    "ssh": {**DIAL, **SERVER, "user": want_str, "password": want_str, "private_key": listable_str,
            "private_key_path": want_str, "private_key_passphrase": want_str,
            "host_key": listable_str, "host_key_algorithms": listable_str, "client_version": want_str},
    "shadowtls": {**DIAL, **SERVER, "version": lambda p, v: want_int(p, v, 1, 3, "int"),
                  "password": want_str, "tls": tls_obj},
}

# ---------------------------------------------------------------- rules

MATCH = {
    "network": listable(one_of("tcp", "udp", "icmp")),
    "protocol": listable_str,
    "domain": listable_str,
    "domain_suffix": listable_str,
    "domain_keyword": listable_str,
    "domain_regex": listable(regex_text),
    "ip_cidr": listable(cidr_text),
    "source_ip_cidr": listable(cidr_text),
    "port": listable_port,
    "port_range": listable(port_range_text),
    "source_port": listable_port,
    "source_port_range": listable(port_range_text),
    "process_name": listable_str,
    "process_path": listable_str,
    "process_path_regex": listable(regex_text),
    "package_name": listable_str,
    "network_type": listable_str,
    "network_is_expensive": want_bool,
    "network_is_constrained": want_bool,
    "wifi_ssid": listable_str,
    "wifi_bssid": listable_str,
    "invert": want_bool,
}

HEADLESS = {**MATCH, "query_type": listable(any_value)}

ROUTED = {
    **MATCH,
    "inbound": listable_str,
    "ip_version": lambda p, v: v if is_int(v) and v in (4, 6) else fail(p, f"invalid ip version: {v}"),
    "auth_user": listable_str,
    "client": listable_str,
    "source_ip_is_private": want_bool,
    "ip_is_private": want_bool,
    "user": listable_str,
    "user_id": listable(lambda p, v: want_int(p, v, 0, 2**31 - 1, "int32")),
    "clash_mode": want_str,
    "rule_set": listable_str,
    "rule_set_ip_cidr_match_source": want_bool,
    "rule_set_ip_cidr_accept_empty": want_bool,
}

ROUTE_MATCH = dict(ROUTED)
DNS_MATCH = {**ROUTED, "query_type": listable(any_value), "ip_accept_any": want_bool,
             "outbound": listable_str}

STRATEGY = one_of("", "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only")

ROUTE_OPTIONS = {
    "override_address": want_str,
    "override_port": want_port,
    "network_strategy": want_str,
    "network_type": listable_str,
    "fallback_network_type": listable_str,
    "fallback_delay": duration_text,
    "udp_disable_domain_unmapping": want_bool,
    "udp_connect": want_bool,
    "udp_timeout": duration_text,
    "tls_fragment": want_bool,
    "tls_fragment_fallback_delay": duration_text,
    "tls_record_fragment": want_bool,
}

ROUTE_ACTIONS = {
    "route": ({"outbound": want_str, **ROUTE_OPTIONS}, ("outbound",)),
    "route-options": (ROUTE_OPTIONS, ()),
    "reject": ({"method": one_of("default", "drop", "reply"), "no_drop": want_bool}, ()),
    "hijack-dns": ({}, ()),
    "sniff": ({"sniffer": listable_str, "timeout": duration_text}, ()),
    "resolve": ({"server": want_str, "strategy": STRATEGY, "disable_cache": want_bool,
                 "rewrite_ttl": lambda p, v: want_int(p, v, 0, 2**32 - 1, "uint32"),
                 "client_subnet": cidr_text}, ()),
}

DNS_ROUTE_OPTIONS = {
    "disable_cache": want_bool,
    "rewrite_ttl": lambda p, v: want_int(p, v, 0, 2**32 - 1, "uint32"),
    "client_subnet": cidr_text,
}

DNS_ACTIONS = {
    "route": ({"server": want_str, "strategy": STRATEGY, **DNS_ROUTE_OPTIONS}, ("server",)),
    "route-options": (DNS_ROUTE_OPTIONS, ()),
    "reject": ({"method": one_of("default", "drop"), "no_drop": want_bool}, ()),
    "predefined": ({"rcode": want_str, "answer": listable_str, "ns": listable_str,
                    "extra": listable_str}, ()),
}

LOGICAL = {"type": want_str, "mode": one_of("and", "or"), "rules": want_list, "invert": want_bool}


def check_logical(path, rule, matcher):
    """The shape shared by logical rules of every kind; members go through matcher."""
    if "mode" not in rule:
        fail(path, "missing logical rule mode")
    rules = rule.get("rules")
    if not isinstance(rules, list) or not rules:
        fail(f"{path}.rules", "missing logical rules" if not rules else "invalid logical rules")
    for i, sub in enumerate(rules):
        matcher(f"{path}.rules[{i}]", sub)


def has_condition(rule, table):
    return any(k in table and k != "invert" for k in rule)


def headless_rule(path, rule):
    want_obj(path, rule)
    kind_ = rule.get("type", "default")
    if kind_ == "logical":
        fields(path, rule, LOGICAL)
        check_logical(path, rule, headless_rule)
    elif kind_ in ("", "default"):
        fields(path, rule, {**HEADLESS, "type": want_str})
        if not has_condition(rule, HEADLESS):
            fail(path, "missing conditions")
    else:
        fail(f"{path}.type", f"unknown rule type: {kind_}")
    return rule


def action_rule(path, rule, matchers, actions, default_action, top):
    """A route or DNS rule: matchers plus the fields of its action."""
    want_obj(path, rule)
    kind_ = rule.get("type", "default")
    if kind_ == "logical":
        table = dict(LOGICAL)
    elif kind_ in ("", "default"):
        table = {**matchers, "type": want_str}
    else:
        fail(f"{path}.type", f"unknown rule type: {kind_}")
    if top:
        action = rule.get("action", "")
        want_str(f"{path}.action", action)
        action = action or default_action
        if action not in actions:
            fail(f"{path}.action", f"unknown rule action: {action}")
        extra, required = actions[action]
        table.update(extra)
        table["action"] = want_str
        fields(path, rule, table)
        for key in required:
            if key not in rule:
                fail(path, f"missing {key}")
    else:
        fields(path, rule, table)
    if kind_ == "logical":
        check_logical(path, rule, lambda p, sub: action_rule(p, sub, matchers, actions,
                                                             default_action, False))
    return rule


def route_rule(path, rule):
    return action_rule(path, rule, ROUTE_MATCH, ROUTE_ACTIONS, "route", True)


def dns_rule(path, rule):
    return action_rule(path, rule, DNS_MATCH, DNS_ACTIONS, "route", True)


# ---------------------------------------------------------------- rule sets

RULE_SET_TYPES = {
    "inline": ({"type": want_str, "tag": want_str, "rules": listable(headless_rule)}, ()),
    "local": ({"type": want_str, "tag": want_str, "format": one_of("source", "binary"),
               "path": want_str}, ("path",)),
    "remote": ({"type": want_str, "tag": want_str, "format": one_of("source", "binary"),
                "url": want_str, "download_detour": want_str, "update_interval": duration_text},
               ("url",)),
}


def rule_set_definition(path, v):
    want_obj(path, v)
    kind_ = v.get("type", "")
    if kind_ not in RULE_SET_TYPES:
        fail(f"{path}.type", f"unknown rule-set type: {kind_}")
    table, required = RULE_SET_TYPES[kind_]
    fields(path, v, table, ("tag",) + required)
    return v


def rule_set_source(path, data):
    """A rule-set source file: its version and rules, key order free."""
    want_obj(path, data)
    fields(path, data, {"version": any_value, "rules": want_list})
    version = data.get("version")
    if not is_int(version):
        fail(f"{path}.version", "missing or invalid version")
    if version < 1 or version > 4:
        fail(f"{path}.version", f"unknown rule-set version: {version}")
    for i, rule in enumerate(data.get("rules", [])):
        headless_rule(f"{path}.rules[{i}]", rule)
    return data


def read_rule_set_file(path):
    """Read and check a local source file; returns its rules."""
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as e:
        raise CheckError(f"read rule-set {path}: {e.strerror}")
    try:
        data = json.loads(raw)
    except ValueError as e:
        raise CheckError(f"decode rule-set {path}: {e}")
    rule_set_source(path, data)
    return data.get("rules", [])


# ---------------------------------------------------------------- DNS servers

DNS_DIAL = {k: v for k, v in DIAL.items() if k not in ("tag", "type")}

DNS_SERVERS = {
    "local": ({"prefer_go": want_bool, **DNS_DIAL}, ()),
    "hosts": ({"path": listable_str, "predefined": any_obj}, ()),
    "udp": ({**SERVER, **DNS_DIAL}, ("server",)),
    "tcp": ({**SERVER, **DNS_DIAL}, ("server",)),
    "tls": ({**SERVER, **DNS_DIAL, "tls": tls_obj}, ("server",)),
    "quic": ({**SERVER, **DNS_DIAL, "tls": tls_obj}, ("server",)),
    "https": ({**SERVER, **DNS_DIAL, "path": want_str, "headers": string_map, "tls": tls_obj},
              ("server",)),
    "h3": ({**SERVER, **DNS_DIAL, "path": want_str, "headers": string_map, "tls": tls_obj},
           ("server",)),
    "dhcp": ({"interface": want_str, **DNS_DIAL}, ()),
    "fakeip": ({"inet4_range": cidr_text, "inet6_range": cidr_text}, ()),
}


def dns_server(path, v):
    want_obj(path, v)
    kind_ = v.get("type", "")
    if kind_ not in DNS_SERVERS:
        fail(f"{path}.type", f"unknown DNS server type: {kind_}")
    table, required = DNS_SERVERS[kind_]
    fields(path, v, {"type": want_str, "tag": want_str, **table}, ("tag",) + required)
    return v


# ---------------------------------------------------------------- sections

def inbound(path, v):
    want_obj(path, v)
    kind_ = v.get("type", "")
    if kind_ not in INBOUNDS:
        fail(f"{path}.type", f"unknown inbound type: {kind_}")
    fields(path, v, INBOUNDS[kind_], ("tag",))
    return v


def outbound(path, v):
    want_obj(path, v)
    kind_ = v.get("type", "")
    if kind_ not in OUTBOUNDS:
        fail(f"{path}.type", f"unknown outbound type: {kind_}")
    required = ("tag", "server", "server_port") if "server_port" in OUTBOUNDS[kind_] else ("tag",)
    fields(path, v, OUTBOUNDS[kind_], required)
    return v


def resolver(path, v):
    if isinstance(v, str):
        return v
    return fields(path, v, {"server": want_str, "strategy": STRATEGY, **DNS_ROUTE_OPTIONS},
                  ("server",))


DNS = {
    "servers": listable(dns_server),
    "rules": listable(dns_rule),
    "final": want_str,
    "strategy": STRATEGY,
    "disable_cache": want_bool,
    "disable_expire": want_bool,
    "independent_cache": want_bool,
    "cache_capacity": lambda p, v: want_int(p, v, 0, 2**32 - 1, "uint32"),
    "reverse_mapping": want_bool,
    "client_subnet": cidr_text,
}

ROUTE = {
    "rules": listable(route_rule),
    "rule_set": listable(rule_set_definition),
    "final": want_str,
    "auto_detect_interface": want_bool,
    "override_android_vpn": want_bool,
    "default_interface": want_str,
    "default_mark": want_mark,
    "default_domain_resolver": resolver,
    "default_network_strategy": want_str,
    "default_network_type": listable_str,
    "default_fallback_network_type": listable_str,
    "default_fallback_delay": duration_text,
    "find_process": want_bool,
}

TOP = {
    "$schema": want_str,
    "log": fields_of(LOG),
    "dns": fields_of(DNS),
    "ntp": any_obj,
    "certificate": any_obj,
    "endpoints": want_list,
    "inbounds": listable(inbound),
    "outbounds": listable(outbound),
    "route": fields_of(ROUTE),
    "services": want_list,
    "experimental": any_obj,
}


# ---------------------------------------------------------------- references

def as_list(v):
    if v is None:
        return []
    return v if isinstance(v, list) else [v]


def rules_walk(rules, path):
    """Every rule with its path, logical members included."""
    for i, rule in enumerate(as_list(rules)):
        p = f"{path}[{i}]"
        yield p, rule
        if rule.get("type") == "logical":
            yield from rules_walk(rule.get("rules"), f"{p}.rules")


def unique_tags(items, what, path):
    tags = {}
    for i, item in enumerate(items):
        tag = item.get("tag", "")
        if tag in tags:
            fail(f"{path}[{i}]", f"duplicate {what} tag: {tag}")
        tags[tag] = item
    return tags


def check_references(doc):
    inbounds = unique_tags(as_list(doc.get("inbounds")), "inbound", "inbounds")
    outbounds = unique_tags(as_list(doc.get("outbounds")), "outbound", "outbounds")
    dns = doc.get("dns", {})
    route = doc.get("route", {})
    servers = unique_tags(as_list(dns.get("servers")), "DNS server", "dns.servers")
    rule_sets = unique_tags(as_list(route.get("rule_set")), "rule-set", "route.rule_set")

    def need(table, what, tag, path):
        if tag not in table:
            fail(path, f"{what} not found: {tag}")

    def need_resolver(v, path):
        if v is None:
            return
        tag = v if isinstance(v, str) else v.get("server")
        need(servers, "DNS server", tag, path)

    for i, ob in enumerate(as_list(doc.get("outbounds"))):
        if "detour" in ob:
            need(outbounds, "outbound", ob["detour"], f"outbounds[{i}].detour")
        need_resolver(ob.get("domain_resolver"), f"outbounds[{i}].domain_resolver")
    for tag in outbounds:
        seen, cur = [tag], outbounds[tag]
        while "detour" in cur:
            nxt = cur["detour"]
            if nxt in seen:
                fail("outbounds", f"detour loop: {' -> '.join(seen + [nxt])}")
            seen.append(nxt)
            cur = outbounds[nxt]
    for i, srv in enumerate(as_list(dns.get("servers"))):
        if "detour" in srv:
            need(outbounds, "outbound", srv["detour"], f"dns.servers[{i}].detour")
        need_resolver(srv.get("domain_resolver"), f"dns.servers[{i}].domain_resolver")
    if "final" in dns:
        need(servers, "DNS server", dns["final"], "dns.final")
    if "final" in route:
        need(outbounds, "outbound", route["final"], "route.final")
    need_resolver(route.get("default_domain_resolver"), "route.default_domain_resolver")
    for i, ib in enumerate(as_list(doc.get("inbounds"))):
        if "detour" in ib:
            need(inbounds, "inbound", ib["detour"], f"inbounds[{i}].detour")

    for section, path in ((route, "route.rules"), (dns, "dns.rules")):
        for p, rule in rules_walk(section.get("rules"), path):
            for tag in as_list(rule.get("inbound")):
                need(inbounds, "inbound", tag, f"{p}.inbound")
            for tag in as_list(rule.get("rule_set")):
                need(rule_sets, "rule-set", tag, f"{p}.rule_set")
            if section is route:
                if "outbound" in rule:
                    need(outbounds, "outbound", rule["outbound"], f"{p}.outbound")
                if rule.get("action") == "resolve" and "server" in rule:
                    need(servers, "DNS server", rule["server"], f"{p}.server")
            else:
                for tag in as_list(rule.get("outbound")):
                    need(outbounds, "outbound", tag, f"{p}.outbound")
                if "server" in rule:
                    need(servers, "DNS server", rule["server"], f"{p}.server")


# ---------------------------------------------------------------- entry

def decode(raw):
    try:
        doc = json.loads(raw)
    except ValueError as e:
        raise CheckError(f"decode config: {e}")
    if not isinstance(doc, dict):
        raise CheckError("decode config: json: cannot unmarshal into Go value of type option.Options")
    return doc


def check_document(raw, read_local_files=True):
    """Check a whole document; returns it decoded, raises CheckError."""
    doc = decode(raw)
    fields("", doc, TOP)
    check_references(doc)
    if read_local_files:
        for i, rs in enumerate(as_list(doc.get("route", {}).get("rule_set"))):
            if rs.get("type") == "local" and rs.get("format", "source") == "source":
                try:
                    read_rule_set_file(rs["path"])
                except CheckError as e:
                    raise CheckError(f"initialize rule-set[{i}]: {e}")
    return doc
