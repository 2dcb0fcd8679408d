"""DNS of the stand-in core: answers come from a fixture table, never from the network."""

import ipaddress
import json
import os
import struct


class Fixture:
    """Name to addresses, read from the file named by SINGBOX_STANDIN_DNS (re-read when it changes)."""

    def __init__(self, path):
        self.path = path
        self.signature = None
        self.table = {}

    def lookup(self, name):
        self.reload()
        return list(self.table.get(name.lower().rstrip("."), []))

    def reload(self):
        if not self.path:
            return
        try:
            st = os.stat(self.path)
            sig = (st.st_ino, st.st_mtime_ns, st.st_size)
            if sig == self.signature:
                return
            with open(self.path, "rb") as f:
                data = json.load(f)
        except (OSError, ValueError):
            return
        self.signature = sig
        table = {}
        for name, addrs in data.items():
            if isinstance(addrs, str):
                addrs = [addrs]
            table[name.lower().rstrip(".")] = [a for a in addrs if isinstance(a, str)]
        self.table = table


def addresses_for(addrs, qtype):
    version = 4 if qtype == 1 else 6 if qtype == 28 else 0
    return [a for a in addrs if ipaddress.ip_address(a).version == version]


def order_by_strategy(addrs, strategy):
    v4 = [a for a in addrs if ipaddress.ip_address(a).version == 4]
    v6 = [a for a in addrs if ipaddress.ip_address(a).version == 6]
    if strategy == "ipv4_only":
        return v4
    if strategy == "ipv6_only":
        return v6
    if strategy == "prefer_ipv6":
        return v6 + v4
    return v4 + v6


class Query:
    def __init__(self, ident, flags, name, qtype, question):
        self.id = ident
        self.flags = flags
        self.name = name
        self.qtype = qtype
        self.question = question  # the raw question section (name, type, class)


def parse_query(data):
    """The first question of a DNS query message, or None when it is not one."""
    if len(data) < 12:
        return None
    ident, flags, qd, an, ns, ar = struct.unpack("!HHHHHH", data[:12])
    if flags & 0x8000 or qd < 1 or (flags >> 11) & 0xF != 0:
        return None
    pos, labels = 12, []
    while True:
        if pos >= len(data):
            return None
        n = data[pos]
        pos += 1
        if n == 0:
            break
        if n & 0xC0 or pos + n > len(data):
            return None
        labels.append(data[pos:pos + n].decode("ascii", "replace"))
        pos += n
    if pos + 4 > len(data):
        return None
    qtype, _ = struct.unpack("!HH", data[pos:pos + 4])
    return Query(ident, flags, ".".join(labels), qtype, data[12:pos + 4])


RCODE = {"NOERROR": 0, "FORMERR": 1, "SERVFAIL": 2, "NXDOMAIN": 3, "NOTIMP": 4, "REFUSED": 5}


def response(query, addrs, rcode=0, ttl=60):
    flags = 0x8000 | (query.flags & 0x0100) | 0x0080 | rcode
    answers = b""
    count = 0
    for a in addrs:
        ip = ipaddress.ip_address(a)
        rtype = 1 if ip.version == 4 else 28
        answers += struct.pack("!HHHIH", 0xC00C, rtype, 1, ttl, len(ip.packed)) + ip.packed
        count += 1
    return struct.pack("!HHHHHH", query.id, flags, 1, count, 0, 0) + query.question + answers


QTYPE_NAMES = {1: "A", 28: "AAAA", 5: "CNAME", 65: "HTTPS", 64: "SVCB", 16: "TXT", 12: "PTR",
               15: "MX", 2: "NS", 6: "SOA", 33: "SRV"}


def qtype_name(qtype):
    return QTYPE_NAMES.get(qtype, str(qtype))
