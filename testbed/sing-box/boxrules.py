"""Rule matching of the stand-in core: route rules, DNS rules and rule sets."""

import ipaddress
import os
import sys
import time

import boxcheck


class Meta:
    """What is known about one connection or query while it is routed."""

    def __init__(self, inbound, network, source=None, dest_ip=None, dest_port=0, domain=""):
        self.inbound = inbound
        self.network = network
        self.source = source          # (ip text, port) or None
        self.dest_ip = dest_ip        # ip text or None (a domain not yet resolved)
        self.dest_ips = [dest_ip] if dest_ip else []
        self.dest_port = dest_port
        self.domain = domain or ""    # sniffed or requested name
        self.protocol = ""            # sniffed protocol: http, tls, dns
        self.query_type = None        # DNS queries only
        self.sniffed = False
        self.matched_set = ""         # tag of the rule set that matched last


def as_list(v):
    if v is None:
        return []
    return v if isinstance(v, list) else [v]


class ReloadPolicy:
    """How replaced local files are taken up (test variants of a core)."""

    def __init__(self, frozen=False, delay=0.0, after_reload=None, once=False):
        self.frozen = frozen              # never re-read a file after start
        self.once = once                  # take up the first replaced file only
        self.delay = delay                # seconds between noticing a new file and using it
        self.after_reload = after_reload  # called after a file was taken up


class RuleSet:
    """One rule-set definition; local files are re-read when replaced."""

    def __init__(self, definition, events, reload_policy=None):
        self.policy = reload_policy
        self.noticed = None  # when a replaced file was first seen (slow reloads)
        self.reloads = 0     # replaced files taken up since start
        self.tag = definition["tag"]
        self.kind = definition.get("type")
        self.path = definition.get("path", "")
        self.events = events
        self.signature = None
        self.rules = []
        if self.kind == "inline":
            self.rules = compile_rules(as_list(definition.get("rules")))
        elif self.kind == "local":
            self.load(initial=True)

    def file_signature(self):
        st = os.stat(self.path)
        return (st.st_ino, st.st_mtime_ns, st.st_size)

    def load(self, initial=False):
        try:
            sig = self.file_signature()
        except OSError as e:
            if initial:
                raise boxcheck.CheckError(f"initialize rule-set[{self.tag}]: {e.strerror}: {self.path}")
            return
        if sig == self.signature:
            return
        self.signature = sig
        try:
            rules = compile_rules(boxcheck.read_rule_set_file(self.path))
        except boxcheck.CheckError as e:
            if initial:
                raise boxcheck.CheckError(f"initialize rule-set[{self.tag}]: {e}")
            sys.stderr.write(f"ERROR[0000] reload rule-set[{self.tag}]: {e} (old rules kept)\n")
            sys.stderr.flush()
            self.events.emit("rule-set", tag=self.tag, path=self.path, rules=len(self.rules),
                             error=str(e))
            return
        self.rules = rules
        self.events.emit("rule-set", tag=self.tag, path=self.path, rules=len(rules), initial=initial)

    def refresh(self):
        if self.kind != "local":
            return
        policy = self.policy
        if policy is None:
            self.load()
            return
        if policy.frozen or (policy.once and self.reloads):
            return
        if policy.delay > 0:
            try:
                changed = self.file_signature() != self.signature
            except OSError:
                return
            if not changed:
                self.noticed = None
                return
            now = time.monotonic()
            if self.noticed is None:
                self.noticed = now
            if now - self.noticed < policy.delay:
                return
            self.noticed = None
        before = self.signature
        self.load()
        if self.signature != before:
            self.reloads += 1
            if policy.after_reload:
                policy.after_reload()

    def matches(self, meta):
        return any(rule.matches(meta) for rule in self.rules)


def compile_rules(rules):
    return [Rule(r) for r in rules]


def domain_matches(name, rule):
    if not name:
        return False
    name = name.lower().rstrip(".")
    for d in as_list(rule.get("domain")):
        if name == d.lower().rstrip("."):
            return True
    for s in as_list(rule.get("domain_suffix")):
        s = s.lower().rstrip(".")
        if s.startswith("."):
            if name.endswith(s):
                return True
        elif name == s or name.endswith("." + s):
            return True
    for k in as_list(rule.get("domain_keyword")):
        if k.lower() in name:
            return True
    return False


def port_in_ranges(port, ranges):
    for r in ranges:
        lo, _, hi = r.partition(":")
        if (int(lo) if lo else 0) <= port <= (int(hi) if hi else 65535):
            return True
    return False


DEST_KEYS = ("domain", "domain_suffix", "domain_keyword", "domain_regex", "ip_cidr", "ip_is_private")


class Rule:
    """A default or logical rule: groups of conditions, each group any-of, all groups and-ed."""

    def __init__(self, raw, rule_sets=None):
        self.raw = raw
        self.logical = raw.get("type") == "logical"
        self.invert = bool(raw.get("invert"))
        self.rule_sets = rule_sets if rule_sets is not None else {}
        if self.logical:
            self.mode = raw.get("mode", "and")
            self.members = [Rule(r, self.rule_sets) for r in as_list(raw.get("rules"))]
            return
        self.regexes = [boxcheck.compile_regex(x) for x in as_list(raw.get("domain_regex"))]
        self.cidrs = [boxcheck.parse_cidr(x) for x in as_list(raw.get("ip_cidr"))]
        self.source_cidrs = [boxcheck.parse_cidr(x) for x in as_list(raw.get("source_ip_cidr"))]

    def matches(self, meta):
        return self.test(meta) != self.invert

    def test(self, meta):
        if self.logical:
            results = (m.matches(meta) for m in self.members)
            return all(results) if self.mode == "and" else any(results)
        raw = self.raw
        if "inbound" in raw and meta.inbound not in as_list(raw["inbound"]):
            return False
        if "network" in raw and meta.network not in as_list(raw["network"]):
            return False
        if "protocol" in raw and meta.protocol not in as_list(raw["protocol"]):
            return False
        if "query_type" in raw and not query_type_matches(meta.query_type, raw["query_type"]):
            return False
        if "ip_version" in raw:
            want = raw["ip_version"]
            if not meta.dest_ips or all(ipaddress.ip_address(a).version != want for a in meta.dest_ips):
                return False
        if any(k in raw for k in DEST_KEYS):
            if not self.destination_matches(meta):
                return False
        if "port" in raw or "port_range" in raw:
            if meta.dest_port not in as_list(raw.get("port")) and \
                    not port_in_ranges(meta.dest_port, as_list(raw.get("port_range"))):
                return False
        if "source_ip_cidr" in raw:
            if not meta.source or not ip_in(meta.source[0], self.source_cidrs):
                return False
        if "source_port" in raw or "source_port_range" in raw:
            port = meta.source[1] if meta.source else -1
            if port not in as_list(raw.get("source_port")) and \
                    not port_in_ranges(port, as_list(raw.get("source_port_range"))):
                return False
        if "rule_set" in raw:
            for tag in as_list(raw["rule_set"]):
                rs = self.rule_sets.get(tag)
                if rs is not None and rs.matches(meta):
                    meta.matched_set = tag
                    break
            else:
                return False
        return True

    def destination_matches(self, meta):
        raw = self.raw
        if domain_matches(meta.domain, raw):
            return True
        if meta.domain and any(r.search(meta.domain) for r in self.regexes):
            return True
        if self.cidrs and any(ip_in(a, self.cidrs) for a in meta.dest_ips):
            return True
        if raw.get("ip_is_private") and any(ipaddress.ip_address(a).is_private for a in meta.dest_ips):
            return True
        return False


def ip_in(text, nets):
    try:
        addr = ipaddress.ip_address(text)
    except ValueError:
        return False
    return any(n is not None and addr.version == n.version and addr in n for n in nets)


QUERY_TYPES = {"A": 1, "NS": 2, "CNAME": 5, "SOA": 6, "PTR": 12, "MX": 15, "TXT": 16, "AAAA": 28,
               "SRV": 33, "SVCB": 64, "HTTPS": 65}


def query_type_matches(qtype, wanted):
    for w in as_list(wanted):
        if isinstance(w, str):
            w = QUERY_TYPES.get(w.upper(), -1)
        if w == qtype:
            return True
    return False
