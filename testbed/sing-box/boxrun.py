"""`run`: bind every inbound, route connections and DNS queries, report what happened."""

import asyncio
import base64
import errno
import ipaddress
import json
import os
import resource
import signal
import socket
import struct
import sys
import time

import boxcheck
import boxdns
import boxrules
from boxrules import Meta, as_list

SOL_IP = getattr(socket, "SOL_IP", 0)
SOL_IPV6 = getattr(socket, "SOL_IPV6", 41)
IP_TRANSPARENT = 19
IP_RECVORIGDSTADDR = 20
IP_ORIGDSTADDR = 20
IPV6_TRANSPARENT = 75
IPV6_RECVORIGDSTADDR = 74
IPV6_ORIGDSTADDR = 74
SO_MARK = getattr(socket, "SO_MARK", 36)

UDP_IDLE = 60.0
RELOAD_POLL = 0.25


class Events:
    """The append-only JSON-lines event log; one write per line so cores can share a file."""

    def __init__(self, path):
        self.fd = None
        if path:
            self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o644)

    def emit(self, event, **fields):
        if self.fd is None:
            return
        record = {"event": event, "pid": os.getpid(), "time": round(time.time(), 6), **fields}
        try:
            os.write(self.fd, (json.dumps(record, sort_keys=True) + "\n").encode())
        except OSError:
            pass


def log(level, message):
    sys.stderr.write(f"{level}[0000] {message}\n")
    sys.stderr.flush()


# ---------------------------------------------------------------- addresses

def plain_ip(text):
    """An address without the IPv4-mapped form that dual-stack sockets report."""
    ip = ipaddress.ip_address(text.split("%")[0])
    if ip.version == 6 and ip.ipv4_mapped:
        return str(ip.ipv4_mapped)
    return str(ip)


def host_port(host, port):
    if host and ":" in host:
        return f"[{host}]:{port}"
    return f"{host}:{port}"


def is_ip(text):
    try:
        ipaddress.ip_address(text)
        return True
    except ValueError:
        return False


# ---------------------------------------------------------------- faults

class Faults:
    def __init__(self, spec, ports):
        self.items = {}
        for entry in (spec or "").split(","):
            entry = entry.strip()
            if not entry or ":" not in entry:
                continue
            port, _, fault = entry.partition(":")
            name, _, value = fault.partition("=")
            if port == "*" or (port.isdigit() and int(port) in ports):
                self.items.setdefault(name, []).append((port, value))

    def has(self, name):
        return name in self.items

    def value(self, name, default=0.0):
        for _, v in self.items.get(name, []):
            try:
                return float(v)
            except ValueError:
                pass
        return default

    def fails_bind(self, port):
        return any(p in ("*", str(port)) for p, _ in self.items.get("fail-bind", []))


# ---------------------------------------------------------------- sniffing

HTTP_METHODS = (b"GET ", b"POST ", b"HEAD ", b"PUT ", b"DELETE ", b"OPTIONS ", b"PATCH ", b"CONNECT ",
                b"TRACE ")


def sniff_http(data):
    if not data.startswith(HTTP_METHODS):
        return None
    head = data.split(b"\r\n\r\n", 1)[0]
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"host":
            host = value.strip().decode("latin-1")
            if host.startswith("["):
                return host[1:host.find("]")] if "]" in host else None
            return host.rsplit(":", 1)[0] if host.count(":") == 1 else host
    return ""


def sniff_tls(data):
    try:
        if len(data) < 5 or data[0] != 0x16:
            return None
        pos = 5
        if data[pos] != 1:
            return None
        pos += 4 + 2 + 32
        pos += 1 + data[pos]
        pos += 2 + struct.unpack("!H", data[pos:pos + 2])[0]
        pos += 1 + data[pos]
        end = pos + 2 + struct.unpack("!H", data[pos:pos + 2])[0]
        pos += 2
        while pos + 4 <= end:
            etype, elen = struct.unpack("!HH", data[pos:pos + 4])
            pos += 4
            if etype == 0:
                p = pos + 2
                while p + 3 <= pos + elen:
                    ntype, nlen = data[p], struct.unpack("!H", data[p + 1:p + 3])[0]
                    if ntype == 0:
                        return data[p + 3:p + 3 + nlen].decode("ascii")
                    p += 3 + nlen
                return ""
            pos += elen
        return ""
    except (IndexError, struct.error, UnicodeDecodeError):
        return None


def sniff_stream(data):
    """(protocol, name) of the first bytes of a TCP stream."""
    host = sniff_http(data)
    if host is not None:
        return "http", host
    name = sniff_tls(data)
    if name is not None:
        return "tls", name
    if len(data) > 2 and struct.unpack("!H", data[:2])[0] == len(data) - 2 and boxdns.parse_query(data[2:]):
        return "dns", ""
    return "", ""


def sniff_packet(data):
    q = boxdns.parse_query(data)
    if q:
        return "dns", q.name
    return "", ""


# ---------------------------------------------------------------- the core

class Unsupported(Exception):
    pass


class Box:
    def __init__(self, path, doc, events, faults):
        self.path = path
        self.doc = doc
        self.events = events
        self.faults = faults
        self.route = doc.get("route", {})
        self.dns = doc.get("dns", {})
        self.inbounds = as_list(doc.get("inbounds"))
        self.outbounds = {o["tag"]: o for o in as_list(doc.get("outbounds"))}
        self.outbound_order = [o["tag"] for o in as_list(doc.get("outbounds"))]
        self.servers = {s["tag"]: s for s in as_list(self.dns.get("servers"))}
        self.server_order = [s["tag"] for s in as_list(self.dns.get("servers"))]
        self.streams = set()  # (client writer, upstream writer) of every relayed connection
        policy = boxrules.ReloadPolicy(frozen=faults.has("no-reload"),
                                       delay=faults.value("reload-delay") / 1000.0,
                                       after_reload=self.cut_streams if faults.has("cut-on-reload") else None,
                                       once=faults.has("reload-once"))
        self.rule_sets = {}
        for d in as_list(self.route.get("rule_set")):
            self.rule_sets[d["tag"]] = boxrules.RuleSet(d, events, policy)
        self.route_rules = [boxrules.Rule(r, self.rule_sets) for r in as_list(self.route.get("rules"))]
        self.dns_rules = [boxrules.Rule(r, self.rule_sets) for r in as_list(self.dns.get("rules"))]
        self.fixture = boxdns.Fixture(os.environ.get("SINGBOX_STANDIN_DNS", ""))
        self.default_mark = self.route.get("default_mark")
        if isinstance(self.default_mark, str):
            self.default_mark = int(self.default_mark, 0)
        self.servers_open = []
        self.sockets = []
        self.tasks = set()
        self.udp_sessions = {}
        self.stopping = False

    # -------------------------------------------------- rule sets

    def refresh_rule_sets(self):
        for rs in self.rule_sets.values():
            rs.refresh()

    async def watch_rule_sets(self):
        while True:
            await asyncio.sleep(RELOAD_POLL)
            self.refresh_rule_sets()

    # -------------------------------------------------- DNS

    def dns_decide(self, meta):
        """(server tag, rule index, action) for a query."""
        for i, rule in enumerate(self.dns_rules):
            if not rule.matches(meta):
                continue
            action = rule.raw.get("action") or "route"
            if action == "route":
                return rule.raw["server"], i, "route", rule.raw.get("strategy")
            if action in ("reject", "predefined"):
                return "", i, action, None
        final = self.dns.get("final") or (self.server_order[0] if self.server_order else "")
        return final, -1, "route", None

    def lookup(self, name, server, inbound, qtype_text="A"):
        """Resolve a name through a server tag (for resolve actions and direct outbounds)."""
        addrs = self.fixture.lookup(name)
        self.events.emit("dns", inbound=inbound, name=name, type=qtype_text, server=server, rule=-1,
                         action="route", answer=addrs)
        return addrs

    def answer_dns(self, inbound, data, source=None):
        q = boxdns.parse_query(data)
        if q is None:
            return None
        self.refresh_rule_sets()
        meta = Meta(inbound, "udp", source=source, domain=q.name)
        meta.query_type = q.qtype
        meta.protocol = "dns"
        server, index, action, strategy = self.dns_decide(meta)
        if action == "reject":
            answer, rcode = [], boxdns.RCODE["REFUSED"]
        else:
            addrs = self.fixture.lookup(q.name)
            answer = boxdns.addresses_for(addrs, q.qtype)
            rcode = boxdns.RCODE["NXDOMAIN"] if not addrs else 0
            if (strategy or self.dns.get("strategy")) == "ipv4_only" and q.qtype == 28:
                answer = []
            if (strategy or self.dns.get("strategy")) == "ipv6_only" and q.qtype == 1:
                answer = []
        self.events.emit("dns", inbound=inbound, name=q.name, type=boxdns.qtype_name(q.qtype),
                         server=server, rule=index, action=action, answer=answer)
        return boxdns.response(q, answer, rcode)

    # -------------------------------------------------- routing

    async def decide(self, meta, sniff=None):
        """Walk route.rules; returns (index, action, outbound tag)."""
        self.refresh_rule_sets()
        for i, rule in enumerate(self.route_rules):
            meta.matched_set = ""
            if not rule.matches(meta):
                continue
            raw = rule.raw
            action = raw.get("action") or "route"
            if action == "sniff":
                if not meta.sniffed and sniff is not None:
                    meta.sniffed = True
                    await sniff(meta, raw)
                continue
            if action == "resolve":
                if meta.domain and not meta.dest_ip:
                    server = raw.get("server") or self.default_resolver()
                    addrs = self.lookup(meta.domain, server, meta.inbound)
                    addrs = boxdns.order_by_strategy(addrs, raw.get("strategy", ""))
                    if addrs:
                        meta.dest_ips = addrs
                continue
            if action == "route-options":
                continue
            if action in ("hijack-dns", "reject"):
                return i, action, ""
            return i, "route", raw.get("outbound", "")
        final = self.route.get("final") or (self.outbound_order[0] if self.outbound_order else "")
        return -1, "route", final

    def default_resolver(self):
        r = self.route.get("default_domain_resolver")
        if isinstance(r, dict):
            r = r.get("server")
        return r or (self.server_order[0] if self.server_order else "")

    def mark_of(self, ob):
        if "routing_mark" in ob:
            m = ob["routing_mark"]
            return int(m, 0) if isinstance(m, str) else m
        return self.default_mark

    def report(self, meta, index, action, outbound, mark=None, error=None, destination=None):
        fields = dict(inbound=meta.inbound, network=meta.network,
                      source=host_port(*meta.source) if meta.source else "",
                      destination=destination or host_port(meta.dest_ip or meta.domain, meta.dest_port),
                      domain=meta.domain, protocol=meta.protocol, rule=index,
                      rule_set=meta.matched_set if index >= 0 else "",
                      action=action, outbound=outbound, mark=mark)
        if error:
            fields["error"] = error
        self.events.emit("connection", **fields)

    # -------------------------------------------------- outbounds

    async def open_socket(self, host, port, mark):
        """A TCP connection with SO_MARK set before connecting."""
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        s = socket.socket(family, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
        try:
            if mark:
                s.setsockopt(socket.SOL_SOCKET, SO_MARK, mark)
            s.setblocking(False)
            await asyncio.wait_for(asyncio.get_running_loop().sock_connect(s, (host, port)), 10)
            return await asyncio.open_connection(sock=s)
        except BaseException:
            s.close()
            raise

    async def dial(self, tag, host, port, meta, addrs=None):
        """Open a stream through outbound `tag`; returns (reader, writer, mark of the first hop)."""
        ob = self.outbounds.get(tag)
        if ob is None:
            raise OSError(errno.ENOENT, f"outbound not found: {tag}")
        kind = ob.get("type")
        if kind == "direct":
            targets = [host] if is_ip(host) else list(addrs or [])
            if not targets:
                resolver = ob.get("domain_resolver") or self.default_resolver()
                if isinstance(resolver, dict):
                    resolver = resolver.get("server")
                targets = boxdns.order_by_strategy(self.lookup(host, resolver, meta.inbound), "")
            if not targets:
                raise OSError(errno.EHOSTUNREACH, f"lookup {host}: no such host")
            mark = self.mark_of(ob)
            reader, writer = await self.open_socket(targets[0], port, mark)
            return reader, writer, mark
        if kind == "socks":
            server, sport = ob["server"], ob["server_port"]
            if "detour" in ob:
                reader, writer, mark = await self.dial(ob["detour"], server, sport, meta)
            else:
                if not is_ip(server):
                    found = self.lookup(server, self.default_resolver(), meta.inbound)
                    if not found:
                        raise OSError(errno.EHOSTUNREACH, f"lookup {server}: no such host")
                    server = found[0]
                mark = self.mark_of(ob)
                reader, writer = await self.open_socket(server, sport, mark)
            try:
                await socks_connect(reader, writer, host, port, ob.get("username"), ob.get("password"))
            except BaseException:
                writer.close()
                raise
            return reader, writer, mark
        raise Unsupported(f"{kind} outbound unsupported in stand-in")

    # -------------------------------------------------- TCP paths

    def track(self, coro):
        task = asyncio.get_running_loop().create_task(guarded(coro))
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)
        return task

    def cut_streams(self):
        for client, upstream in list(self.streams):
            abort(client)
            abort(upstream)

    async def route_stream(self, meta, reader, writer, initial=b"", sniffable=True):
        """Route one accepted stream: sniff, decide, then relay or refuse."""
        buffered = bytearray(initial)

        async def sniff(meta, raw):
            timeout = parse_duration(raw.get("timeout", "300ms"))
            if not buffered and sniffable:
                try:
                    data = await asyncio.wait_for(reader.read(16384), timeout)
                    buffered.extend(data)
                except asyncio.TimeoutError:
                    pass
            proto, name = sniff_stream(bytes(buffered))
            meta.protocol = proto
            if name and not meta.domain:
                meta.domain = name

        index, action, outbound = await self.decide(meta, sniff)
        if action == "hijack-dns":
            self.report(meta, index, action, "")
            await self.serve_dns_stream(meta.inbound, reader, writer, bytes(buffered))
            return
        if action == "reject":
            self.report(meta, index, action, "")
            abort(writer)
            return
        host = meta.dest_ip or meta.domain
        addrs = meta.dest_ips if not meta.dest_ip else None
        try:
            up_reader, up_writer, mark = await self.dial(outbound, host, meta.dest_port, meta, addrs)
        except Unsupported as e:
            self.report(meta, index, action, outbound, error=str(e))
            log("ERROR", f"[{meta.inbound}] {e}")
            abort(writer)
            return
        except (OSError, asyncio.TimeoutError, SocksError) as e:
            self.report(meta, index, action, outbound, error=str(e) or type(e).__name__)
            abort(writer)
            return
        self.report(meta, index, action, outbound, mark=mark)
        if buffered:
            up_writer.write(bytes(buffered))
        pair = (writer, up_writer)
        self.streams.add(pair)
        try:
            await relay(reader, writer, up_reader, up_writer)
        finally:
            self.streams.discard(pair)

    async def serve_dns_stream(self, inbound, reader, writer, initial=b""):
        buf = bytearray(initial)
        try:
            while True:
                while len(buf) < 2 or len(buf) < 2 + struct.unpack("!H", buf[:2])[0]:
                    data = await reader.read(4096)
                    if not data:
                        return
                    buf.extend(data)
                n = struct.unpack("!H", buf[:2])[0]
                msg, buf = bytes(buf[2:2 + n]), buf[2 + n:]
                reply = self.answer_dns(inbound, msg)
                if reply is None:
                    return
                writer.write(struct.pack("!H", len(reply)) + reply)
                await writer.drain()
        except (OSError, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()

    async def on_tproxy(self, ib, reader, writer):
        sock = writer.get_extra_info("socket")
        try:
            src = writer.get_extra_info("peername")
            dst = sock.getsockname()
            meta = Meta(ib["tag"], "tcp", source=(plain_ip(src[0]), src[1]),
                        dest_ip=plain_ip(dst[0]), dest_port=dst[1])
            await self.route_stream(meta, reader, writer)
        except (OSError, asyncio.IncompleteReadError):
            abort(writer)

    async def on_direct_tcp(self, ib, reader, writer):
        src = writer.get_extra_info("peername")
        meta = Meta(ib["tag"], "tcp", source=(plain_ip(src[0]), src[1]),
                    dest_ip=ib.get("override_address") or plain_ip(writer.get_extra_info("sockname")[0]),
                    dest_port=ib.get("override_port") or writer.get_extra_info("sockname")[1])
        try:
            await self.route_stream(meta, reader, writer)
        except (OSError, asyncio.IncompleteReadError):
            abort(writer)

    async def on_mixed(self, ib, reader, writer):
        src = writer.get_extra_info("peername")
        source = (plain_ip(src[0]), src[1])
        users = {u.get("username", ""): u.get("password", "") for u in as_list(ib.get("users"))}
        try:
            first = await reader.readexactly(1)
            if first == b"\x05":
                target = await socks_accept(reader, writer, users)
                if target is None:
                    return
                cmd, host, port = target
                if cmd == 3:
                    await self.udp_associate(ib, reader, writer, source)
                    return
                writer.write(b"\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00")
                await writer.drain()
                meta = destination_meta(ib["tag"], source, host, port)
                await self.route_stream(meta, reader, writer)
                return
            await self.http_proxy(ib, reader, writer, first, users, source)
        except (OSError, asyncio.IncompleteReadError, ValueError, UnicodeDecodeError):
            abort(writer)

    async def udp_associate(self, ib, reader, writer, source):
        """Relay SOCKS5 UDP datagrams while the control connection stays open."""
        loop = asyncio.get_running_loop()
        local = writer.get_extra_info("sockname")[0]
        family = socket.AF_INET6 if ":" in local else socket.AF_INET
        relay = socket.socket(family, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC)
        sessions = []
        try:
            relay.bind((local, 0))
            relay.setblocking(False)
            writer.write(b"\x05\x00\x00" + socks_address(plain_ip(local), relay.getsockname()[1]))
            await writer.drain()

            def readable():
                try:
                    data, peer = relay.recvfrom(65535)
                except OSError:
                    return
                parsed = parse_socks_udp(data)
                if parsed is None:
                    return
                host, port, payload = parsed
                host = plain_ip(host) if is_ip(host) else host
                key = (ib["tag"], "socks-udp", peer, host, port)
                session = self.udp_sessions.get(key)
                if session is None:
                    header = b"\0\0\0" + socks_address(host, port)

                    def reply(d, peer=peer, header=header):
                        try:
                            relay.sendto(header + d, peer)
                        except OSError:
                            pass
                    session = UdpSession(self, ib, (plain_ip(peer[0]), peer[1]), (host, port), key, reply)
                    self.udp_sessions[key] = session
                    sessions.append(session)
                    self.track(session.start(payload))
                else:
                    session.client_packet(payload)
            loop.add_reader(relay.fileno(), readable)
            while await reader.read(4096):
                pass
        finally:
            try:
                loop.remove_reader(relay.fileno())
            except (ValueError, OSError):
                pass
            relay.close()
            for session in sessions:
                session.close()
            writer.close()

    async def http_proxy(self, ib, reader, writer, first, users, source):
        head = first + await reader.readuntil(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        method, target, version = lines[0].split(" ", 2)
        headers = [line for line in lines[1:] if line]
        if users:
            ok = False
            for line in headers:
                name, _, value = line.partition(":")
                if name.strip().lower() == "proxy-authorization":
                    scheme, _, cred = value.strip().partition(" ")
                    if scheme.lower() == "basic":
                        try:
                            user, _, password = base64.b64decode(cred).decode().partition(":")
                        except ValueError:
                            break
                        ok = user in users and users[user] == password
            if not ok:
                writer.write(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                             b"Proxy-Authenticate: Basic realm=\"sing-box\"\r\nContent-Length: 0\r\n"
                             b"Connection: close\r\n\r\n")
                await writer.drain()
                writer.close()
                return
        if method == "CONNECT":
            host, port = split_host_port(target, 443)
            writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            await writer.drain()
            meta = destination_meta(ib["tag"], source, host, port)
            await self.route_stream(meta, reader, writer)
            return
        if not target.lower().startswith("http://"):
            writer.write(b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n")
            await writer.drain()
            writer.close()
            return
        rest = target[7:]
        authority, slash, path = rest.partition("/")
        host, port = split_host_port(authority, 80)
        # One request per connection: the next request may name another host,
        # so the origin is asked to close and the client opens a new connection.
        kept = [h for h in headers
                if h.split(":", 1)[0].strip().lower() not in ("proxy-authorization", "proxy-connection",
                                                              "connection", "keep-alive")]
        kept.append("Connection: close")
        request = f"{method} /{path if slash else ''} {version}\r\n" + "".join(h + "\r\n" for h in kept) + "\r\n"
        meta = destination_meta(ib["tag"], source, host, port)
        meta.protocol = "http"
        await self.route_stream(meta, reader, writer, initial=request.encode("latin-1"), sniffable=False)

    # -------------------------------------------------- UDP paths

    def on_udp(self, ib, sock, transparent):
        loop = asyncio.get_running_loop()
        try:
            data, anc, _, src = sock.recvmsg(65535, socket.CMSG_SPACE(64))
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            return
        src_ip, src_port = plain_ip(src[0]), src[1]
        if transparent:
            dst = original_destination(anc)
            if dst is None:
                return
        else:
            dst = (plain_ip(sock.getsockname()[0]), sock.getsockname()[1])
        key = (ib["tag"], src_ip, src_port, dst[0], dst[1])
        session = self.udp_sessions.get(key)
        if session is None:
            if transparent:
                reply = transparent_replier(dst, (src_ip, src_port))
            else:
                reply = listener_replier(sock, src)
            session = UdpSession(self, ib, (src_ip, src_port), dst, key, reply)
            if transparent:
                session.on_close.append(reply.close)
            self.udp_sessions[key] = session
            self.track(session.start(data))
        else:
            session.client_packet(data)
        del loop

    # -------------------------------------------------- lifecycle

    def bind_all(self):
        """Bind every inbound; raises OSError with the inbound named on failure."""
        bound = []
        for ib in self.inbounds:
            kind = ib["type"]
            listen = ib.get("listen", "::")
            port = ib.get("listen_port", 0)
            tcp_tproxy = kind == "tproxy"
            networks = as_list(ib.get("network")) or ["tcp", "udp"]
            if kind == "mixed":
                networks = ["tcp"]
            for net in ("tcp", "udp"):
                if net not in networks:
                    continue
                if self.faults.fails_bind(port):
                    raise BindError(kind, ib["tag"], net, listen, port, errno.EADDRINUSE)
                try:
                    s = make_socket(net, listen, port, tcp_tproxy)
                except OSError as e:
                    raise BindError(kind, ib["tag"], net, listen, port, e.errno) from None
                self.sockets.append(s)
                bound.append((ib, net, s))
        return bound

    async def serve(self, bound):
        loop = asyncio.get_running_loop()
        for ib, net, s in bound:
            kind = ib["type"]
            if net == "tcp":
                handler = {"tproxy": self.on_tproxy, "direct": self.on_direct_tcp,
                           "mixed": self.on_mixed}.get(kind, self.on_direct_tcp)

                def accept(reader, writer, ib=ib, handler=handler):
                    if self.stopping:
                        writer.close()
                        return
                    self.track(handler(ib, reader, writer))
                server = await asyncio.start_server(accept, sock=s, limit=1 << 20)
                self.servers_open.append(server)
            else:
                s.setblocking(False)
                loop.add_reader(s.fileno(), self.on_udp, ib, s, kind == "tproxy")

    def close(self):
        self.stopping = True
        loop = asyncio.get_running_loop()
        for server in self.servers_open:
            server.close()
        for s in self.sockets:
            try:
                loop.remove_reader(s.fileno())
            except (ValueError, OSError):
                pass
            s.close()
        for s in list(self.udp_sessions.values()):
            s.close()
        for t in list(self.tasks):
            t.cancel()


class BindError(Exception):
    def __init__(self, kind, tag, net, listen, port, code):
        self.code = code
        text = os.strerror(code).lower() if code else "bind failed"
        super().__init__(f"start service: start inbound/{kind}[{tag}]: listen {net} "
                         f"{host_port(listen, port)}: bind: {text}")


def make_socket(net, listen, port, transparent):
    family = socket.AF_INET6 if ":" in listen else socket.AF_INET
    kind = socket.SOCK_STREAM if net == "tcp" else socket.SOCK_DGRAM
    s = socket.socket(family, kind | socket.SOCK_CLOEXEC)
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            s.setsockopt(SOL_IPV6, socket.IPV6_V6ONLY, 0 if listen == "::" else 1)
        if transparent:
            s.setsockopt(SOL_IP, IP_TRANSPARENT, 1)
            if family == socket.AF_INET6:
                s.setsockopt(SOL_IPV6, IPV6_TRANSPARENT, 1)
            if net == "udp":
                s.setsockopt(SOL_IP, IP_RECVORIGDSTADDR, 1)
                if family == socket.AF_INET6:
                    s.setsockopt(SOL_IPV6, IPV6_RECVORIGDSTADDR, 1)
        s.bind((listen, port))
        if net == "tcp":
            s.listen(1024)
        return s
    except BaseException:
        s.close()
        raise


def original_destination(ancillary):
    for level, kind, data in ancillary:
        if level == SOL_IP and kind == IP_ORIGDSTADDR and len(data) >= 8:
            port = struct.unpack("!H", data[2:4])[0]
            return socket.inet_ntop(socket.AF_INET, data[4:8]), port
        if level == SOL_IPV6 and kind == IPV6_ORIGDSTADDR and len(data) >= 24:
            port = struct.unpack("!H", data[2:4])[0]
            return plain_ip(socket.inet_ntop(socket.AF_INET6, data[8:24])), port
    return None


def transparent_reply_socket(dst):
    """A UDP socket bound to the original destination so replies come from it."""
    family = socket.AF_INET6 if ":" in dst[0] else socket.AF_INET
    s = socket.socket(family, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC)
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            s.setsockopt(SOL_IPV6, IPV6_TRANSPARENT, 1)
        else:
            s.setsockopt(SOL_IP, IP_TRANSPARENT, 1)
        s.bind(dst)
        s.setblocking(False)
        return s
    except BaseException:
        s.close()
        raise


class transparent_replier:
    """Sends to the client from the original destination (a transparent bind)."""

    def __init__(self, dst, client):
        self.dst, self.client, self.sock = dst, client, None

    def __call__(self, data):
        try:
            if self.sock is None:
                self.sock = transparent_reply_socket(self.dst)
            self.sock.sendto(data, self.client)
        except OSError:
            pass

    def close(self):
        if self.sock is not None:
            self.sock.close()


def listener_replier(sock, peer):
    def reply(data):
        try:
            sock.sendto(data, peer)
        except OSError:
            pass
    return reply


class UdpSession:
    """One client flow (source, destination) of a UDP inbound or a SOCKS UDP association.

    `reply(data)` sends a datagram back to the client the way its inbound
    needs (from the original destination for tproxy). The destination may be
    a name (SOCKS clients); it is resolved through the fixture when needed.
    """

    def __init__(self, box, ib, source, dst, key, reply):
        self.box = box
        self.ib = ib
        self.source = source
        self.dst = dst
        self.key = key
        self.reply = reply
        self.upstream = None    # UDP socket to the destination or to the SOCKS relay
        self.control = None     # TCP writer of a SOCKS association that must stay open
        self.wrap = None        # SOCKS UDP header to put in front of every datagram
        self.pending = []
        self.action = None
        self.closed = False
        self.idle = None
        self.on_close = []

    def touch(self):
        if self.closed:
            return
        loop = asyncio.get_running_loop()
        if self.idle:
            self.idle.cancel()
        self.idle = loop.call_later(UDP_IDLE, self.close)

    async def start(self, data):
        box = self.box
        host, port = self.dst
        if is_ip(host):
            meta = Meta(self.ib["tag"], "udp", source=self.source, dest_ip=plain_ip(host), dest_port=port)
        else:
            meta = Meta(self.ib["tag"], "udp", source=self.source, dest_port=port, domain=host)

        async def sniff(meta, raw):
            proto, name = sniff_packet(data)
            meta.protocol = proto
            if name and not meta.domain:
                meta.domain = name

        self.touch()
        index, action, outbound = await box.decide(meta, sniff)
        if action == "hijack-dns":
            self.action = action
            box.report(meta, index, action, "")
            self.flush(data)
            return
        if action == "reject":
            box.report(meta, index, action, "")
            self.close()
            return
        ob = box.outbounds.get(outbound, {})
        target = meta.dest_ip or (meta.dest_ips[0] if meta.dest_ips else "")
        try:
            if ob.get("type") == "direct":
                if not target:
                    resolver = ob.get("domain_resolver") or box.default_resolver()
                    if isinstance(resolver, dict):
                        resolver = resolver.get("server")
                    found = boxdns.order_by_strategy(box.lookup(meta.domain, resolver, meta.inbound), "")
                    if not found:
                        raise OSError(errno.EHOSTUNREACH, f"lookup {meta.domain}: no such host")
                    target = found[0]
                mark = box.mark_of(ob)
                self.upstream = udp_socket(target, mark)
                self.upstream.connect((target, port))
            elif ob.get("type") == "socks" and "detour" not in ob:
                mark = box.mark_of(ob)
                await self.associate(ob, target or meta.domain, port, mark)
            else:
                raise Unsupported(f"{ob.get('type', outbound)} outbound unsupported in stand-in for UDP")
        except (OSError, Unsupported, SocksError, asyncio.TimeoutError, asyncio.IncompleteReadError) as e:
            box.report(meta, index, action, outbound, error=str(e) or type(e).__name__)
            self.close()
            return
        self.action = action
        box.report(meta, index, action, outbound, mark=mark)
        asyncio.get_running_loop().add_reader(self.upstream.fileno(), self.upstream_packet)
        self.flush(data)

    async def associate(self, ob, host, port, mark):
        """UDP ASSOCIATE at a SOCKS5 server; datagrams then go to its relay."""
        server, sport = ob["server"], ob["server_port"]
        if not is_ip(server):
            found = self.box.lookup(server, self.box.default_resolver(), self.ib["tag"])
            if not found:
                raise OSError(errno.EHOSTUNREACH, f"lookup {server}: no such host")
            server = found[0]
        reader, writer = await self.box.open_socket(server, sport, mark)
        self.control = writer
        relay_host, relay_port = await socks_handshake(reader, writer, 3, "0.0.0.0", 0,
                                                       ob.get("username"), ob.get("password"))
        if ipaddress.ip_address(relay_host).is_unspecified:
            relay_host = server
        self.upstream = udp_socket(relay_host, mark)
        self.upstream.connect((relay_host, relay_port))
        self.wrap = b"\0\0\0" + socks_address(host, port)
        # The association ends when the server closes its control connection.
        self.box.track(self.watch_control(reader))

    async def watch_control(self, reader):
        try:
            while await reader.read(4096):
                pass
        except OSError:
            pass
        self.close()

    def flush(self, data):
        self.client_packet(data)
        for d in self.pending:
            self.client_packet(d)
        self.pending = []

    def client_packet(self, data):
        if self.closed:
            return
        self.touch()
        if self.action is None:
            self.pending.append(data)
        elif self.action == "hijack-dns":
            reply = self.box.answer_dns(self.ib["tag"], data, self.source)
            if reply is not None:
                self.reply(reply)
        elif self.upstream is not None:
            try:
                self.upstream.send(self.wrap + data if self.wrap else data)
            except OSError:
                pass

    def upstream_packet(self):
        try:
            data = self.upstream.recv(65535)
        except OSError:
            return
        if self.wrap:
            data = strip_socks_udp(data)
            if data is None:
                return
        self.touch()
        self.reply(data)

    def close(self):
        if self.closed:
            return
        self.closed = True
        if self.idle:
            self.idle.cancel()
        if self.upstream is not None:
            try:
                asyncio.get_running_loop().remove_reader(self.upstream.fileno())
            except (ValueError, OSError, RuntimeError):
                pass
            self.upstream.close()
        if self.control is not None:
            self.control.close()
        for f in self.on_close:
            f()
        self.box.udp_sessions.pop(self.key, None)


def udp_socket(host, mark):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC)
    try:
        if mark:
            s.setsockopt(socket.SOL_SOCKET, SO_MARK, mark)
        s.setblocking(False)
        return s
    except BaseException:
        s.close()
        raise


def socks_address(host, port):
    if is_ip(host):
        ip = ipaddress.ip_address(host)
        addr = (b"\x01" if ip.version == 4 else b"\x04") + ip.packed
    else:
        name = host.encode()
        addr = b"\x03" + bytes([len(name)]) + name
    return addr + struct.pack("!H", port)


def parse_socks_udp(data):
    """(host, port, payload) of a SOCKS5 UDP datagram, or None (fragments are dropped)."""
    try:
        if len(data) < 4 or data[2] != 0:
            return None
        atyp, pos = data[3], 4
        if atyp == 1:
            host, pos = socket.inet_ntop(socket.AF_INET, data[pos:pos + 4]), pos + 4
        elif atyp == 4:
            host, pos = socket.inet_ntop(socket.AF_INET6, data[pos:pos + 16]), pos + 16
        elif atyp == 3:
            n = data[pos]
            host, pos = data[pos + 1:pos + 1 + n].decode("idna"), pos + 1 + n
        else:
            return None
        port = struct.unpack("!H", data[pos:pos + 2])[0]
        return host, port, data[pos + 2:]
    except (IndexError, ValueError, struct.error, UnicodeError):
        return None


def strip_socks_udp(data):
    parsed = parse_socks_udp(data)
    return parsed[2] if parsed else None


# ---------------------------------------------------------------- stream helpers

async def guarded(coro):
    """One connection's work; a fault in it is logged and ends only that connection."""
    try:
        await coro
    except asyncio.CancelledError:
        raise
    except Exception as e:  # noqa: BLE001 - a stand-in keeps serving the others
        log("ERROR", f"connection: {type(e).__name__}: {e}")


def destination_meta(tag, source, host, port):
    if is_ip(host):
        return Meta(tag, "tcp", source=source, dest_ip=plain_ip(host), dest_port=port)
    return Meta(tag, "tcp", source=source, dest_port=port, domain=host)


def split_host_port(text, default_port):
    if text.startswith("["):
        host, _, rest = text[1:].partition("]")
        return host, int(rest[1:]) if rest.startswith(":") else default_port
    if text.count(":") == 1:
        host, _, port = text.partition(":")
        return host, int(port)
    return text, default_port


def parse_duration(text):
    units = {"ns": 1e-9, "us": 1e-6, "µs": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0, "h": 3600.0}
    total, num = 0.0, ""
    i = 0
    while i < len(text):
        c = text[i]
        if c.isdigit() or c == ".":
            num += c
            i += 1
            continue
        for u in ("ns", "us", "µs", "ms", "s", "m", "h"):
            if text.startswith(u, i):
                total += float(num or 0) * units[u]
                num = ""
                i += len(u)
                break
        else:
            return 0.3
    return total


def abort(writer):
    try:
        sock = writer.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    writer.close()


async def pipe(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
        if writer.can_write_eof():
            writer.write_eof()
    except (OSError, RuntimeError):
        pass


async def relay(a_reader, a_writer, b_reader, b_writer):
    try:
        await asyncio.gather(pipe(a_reader, b_writer), pipe(b_reader, a_writer))
    finally:
        a_writer.close()
        b_writer.close()


class SocksError(Exception):
    pass


async def socks_connect(reader, writer, host, port, username, password):
    await socks_handshake(reader, writer, 1, host, port, username, password)


async def socks_handshake(reader, writer, cmd, host, port, username, password):
    """Client side of SOCKS5 (RFC 1928, RFC 1929 when a username is given); returns BND.ADDR/PORT."""
    methods = b"\x00\x02" if username else b"\x00"
    writer.write(b"\x05" + bytes([len(methods)]) + methods)
    await writer.drain()
    ver, method = await asyncio.wait_for(reader.readexactly(2), 10)
    if ver != 5:
        raise SocksError("socks: bad server version")
    if method == 2:
        u, p = (username or "").encode(), (password or "").encode()
        writer.write(b"\x01" + bytes([len(u)]) + u + bytes([len(p)]) + p)
        await writer.drain()
        _, status = await asyncio.wait_for(reader.readexactly(2), 10)
        if status != 0:
            raise SocksError("socks: authentication failed")
    elif method != 0:
        raise SocksError("socks: no acceptable authentication method")
    writer.write(b"\x05" + bytes([cmd]) + b"\x00" + socks_address(host, port))
    await writer.drain()
    head = await asyncio.wait_for(reader.readexactly(4), 10)
    if head[1] != 0:
        raise SocksError(f"socks: request refused with status {head[1]}")
    atyp = head[3]
    if atyp == 1:
        bnd = socket.inet_ntop(socket.AF_INET, await reader.readexactly(4))
    elif atyp == 4:
        bnd = socket.inet_ntop(socket.AF_INET6, await reader.readexactly(16))
    elif atyp == 3:
        n = (await reader.readexactly(1))[0]
        bnd = (await reader.readexactly(n)).decode("idna")
    else:
        raise SocksError("socks: bad reply")
    bport = struct.unpack("!H", await reader.readexactly(2))[0]
    return bnd, bport


async def socks_accept(reader, writer, users):
    """Server side of the SOCKS5 handshake after the version byte; returns (host, port) or None."""
    n = (await reader.readexactly(1))[0]
    methods = await reader.readexactly(n)
    if users:
        if 2 not in methods:
            writer.write(b"\x05\xff")
            await writer.drain()
            writer.close()
            return None
        writer.write(b"\x05\x02")
        await writer.drain()
        await reader.readexactly(1)
        u = await reader.readexactly((await reader.readexactly(1))[0])
        p = await reader.readexactly((await reader.readexactly(1))[0])
        user, password = u.decode("utf-8", "replace"), p.decode("utf-8", "replace")
        if user not in users or users[user] != password:
            writer.write(b"\x01\x01")
            await writer.drain()
            writer.close()
            return None
        writer.write(b"\x01\x00")
    else:
        if 0 not in methods:
            writer.write(b"\x05\xff")
            await writer.drain()
            writer.close()
            return None
        writer.write(b"\x05\x00")
    await writer.drain()
    ver, cmd, _, atyp = await reader.readexactly(4)
    if atyp == 1:
        host = socket.inet_ntop(socket.AF_INET, await reader.readexactly(4))
    elif atyp == 4:
        host = socket.inet_ntop(socket.AF_INET6, await reader.readexactly(16))
    elif atyp == 3:
        host = (await reader.readexactly((await reader.readexactly(1))[0])).decode("idna")
    else:
        writer.write(b"\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00")
        await writer.drain()
        writer.close()
        return None
    port = struct.unpack("!H", await reader.readexactly(2))[0]
    if cmd not in (1, 3):
        writer.write(b"\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00")
        await writer.drain()
        writer.close()
        return None
    return cmd, host, port


# ---------------------------------------------------------------- entry

def finish(events, status, reason):
    events.emit("exit", status=status, reason=reason)
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(status)


def crash(events):
    events.emit("exit", status=134, reason="fault")
    try:
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    except (ValueError, OSError):
        pass
    os.abort()


async def serve_forever(box, events, faults, ports):
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()

    def on_signal():
        stop.set()
    loop.add_signal_handler(signal.SIGINT, on_signal)
    if faults.has("ignore-sigterm"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    else:
        loop.add_signal_handler(signal.SIGTERM, on_signal)

    if faults.has("slow-start"):
        try:
            await asyncio.wait_for(stop.wait(), faults.value("slow-start") / 1000.0)
            finish(events, 0, "signal")
        except asyncio.TimeoutError:
            pass

    if faults.has("never-listen"):
        events.emit("start", config=box.path, ports=[], faults=sorted(faults.items))
        log("INFO", "sing-box started (stand-in, never listening)")
        await stop.wait()
        finish(events, 0, "signal")

    try:
        bound = box.bind_all()
        await box.serve(bound)
    except BindError as e:
        log("FATAL", str(e))
        finish(events, 1, "error")
    events.emit("start", config=box.path, ports=ports)
    log("INFO", "sing-box started")
    if faults.has("exit-after"):
        loop.call_later(faults.value("exit-after") / 1000.0, finish, events, 1, "fault")
    if faults.has("crash-after"):
        loop.call_later(faults.value("crash-after"), crash, events)
    watcher = loop.create_task(box.watch_rule_sets())
    await stop.wait()
    watcher.cancel()
    box.close()
    log("INFO", "sing-box stopped")
    finish(events, 0, "signal")


def run(path):
    events = Events(os.environ.get("SINGBOX_STANDIN_EVENTS"))
    try:
        with open(path, "rb") as f:
            raw = f.read()
    except OSError as e:
        log("FATAL", f"read config at {path}: {e.strerror}")
        finish(events, 1, "error")
    try:
        doc = boxcheck.check_document(raw, read_local_files=False)
        ports = [ib.get("listen_port", 0) for ib in as_list(doc.get("inbounds"))]
        faults = Faults(os.environ.get("SINGBOX_STANDIN_FAULTS"), ports)
        box = Box(path, doc, events, faults)
    except boxcheck.CheckError as e:
        log("FATAL", f"decode config at {path}: {e}")
        finish(events, 1, "error")
    asyncio.run(serve_forever(box, events, faults, ports))
    return 0
