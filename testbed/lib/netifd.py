"""A small model of netifd behind the ubus stand-in (see testbed/README.md, "netifd stand-in").

State lives in files under NETIFD_STANDIN_DIR (default /var/run/netifd-standin):
  interface/<name>.json   one per interface known to netifd (tests may write them directly)
  up.json                 what an up of an interface does: {"<name>" or "*": behaviour}
  handlers/<proto>        an executable that brings interfaces of that protocol up (the tunnel lane)
  protocols               the names get_proto_handlers reports, blank-separated (default below)
Every change happens under an flock on <dir>/.lock. Time-driven steps (pending for delay_ms, then
up or fail) happen at the first call at or after their time, so no process is left waiting.
"""

import fcntl
import ipaddress
import json
import os
import re
import signal
import subprocess
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import testbedlog  # noqa: E402
import ucilib  # noqa: E402

DEFAULT_PROTOCOLS = ['dhcp', 'dhcpv6', 'l2tp', 'ov_l2tp', 'ppp', 'pppoe', 'pptp', 'static']
PPP_DEVICE_PREFIX = {'pptp': 'pptp-', 'l2tp': 'l2tp-', 'ov_l2tp': 'l2tp-'}
NAME = re.compile(r'^[A-Za-z0-9_]+$')
STOP_WAIT = 3.0


class Refusal(Exception):
    def __init__(self, code, text=None):
        super().__init__(text)
        self.code = code
        self.text = text


def state_dir():
    return os.environ.get('NETIFD_STANDIN_DIR') or '/var/run/netifd-standin'


def confdir():
    return os.environ.get('UCI_STANDIN_CONFDIR') or '/etc/config'


def path(*parts):
    return os.path.join(state_dir(), *parts)


def read_json(p, default=None):
    try:
        with open(p) as f:
            return json.load(f)
    except FileNotFoundError:
        return default


def write_json(p, value):
    os.makedirs(os.path.dirname(p), exist_ok=True)
    temp = p + '.new'
    with open(temp, 'w') as f:
        json.dump(value, f, indent=1, sort_keys=True)
    os.rename(temp, p)


def interface_file(name):
    return path('interface', name + '.json')


def read_interface(name):
    if not NAME.match(name or ''):
        return None
    return read_json(interface_file(name))


def log(line):
    testbedlog.send(line)


# ------------------------------------------------------------------ the committed configuration

def committed():
    """name -> (proto, options) of every interface section of the committed network package."""
    try:
        pkg = ucilib.load(confdir(), 'network')
    except ucilib.UciError:
        pkg = None
    out = {}
    for sec in (pkg.sections if pkg else []):
        if sec.type == 'interface' and not sec.anonymous:
            out[sec.name] = (sec.options.get('proto', 'none'), dict(sec.options))
    return out


def fresh(proto, options):
    return {'proto': proto, 'options': options, 'up': False, 'pending': False, 'autostart': False,
            'l3_device': None, 'ipv4-address': [], 'ipv6-address': [], 'errors': []}


def ensure_loaded():
    """netifd reads the committed configuration when it starts: the first call of a sandbox does."""
    if os.path.isdir(path('interface')):
        return
    os.makedirs(path('interface'), exist_ok=True)
    for name, (proto, options) in committed().items():
        write_json(interface_file(name), fresh(proto, options))


def known():
    try:
        return sorted(f[:-5] for f in os.listdir(path('interface')) if f.endswith('.json'))
    except FileNotFoundError:
        return []


# ------------------------------------------------------------------ what the staging must have written

def escaped_ok(value):
    """A value escaped for double-quoted pppd options: backslashes and quotes only as \\\\ and \\"."""
    i = 0
    while i < len(value):
        c = value[i]
        if c == '"':
            return False
        if c == '\\':
            if i + 1 >= len(value) or value[i + 1] not in '\\"':
                return False
            i += 2
            continue
        i += 1
    return True


def ipv4(text):
    try:
        return isinstance(ipaddress.ip_address(text), ipaddress.IPv4Address) and str(ipaddress.ip_address(text)) == text
    except ValueError:
        return False


def option_problems(proto, o):
    """What is wrong with the options of an interface the system owns, as its handler would read them."""
    if o.get('ovelix_managed') != '1' or proto not in ('pptp', 'ov_l2tp'):
        return []
    bad = []
    for k, v in o.items():
        if not isinstance(v, str):
            bad.append('option %s is a list' % k)
    for k in ('auto', 'defaultroute', 'peerdns', 'delegate'):
        if o.get(k) != '0':
            bad.append('%s is %r, not "0"' % (k, o.get(k)))
    if o.get('ipv6') not in ('0', '1'):
        bad.append('ipv6 is %r' % o.get('ipv6'))
    for k in ('username', 'password'):
        if k not in o:
            bad.append('no %s' % k)
    server = o.get('server', '')
    if proto == 'pptp':
        if not ipv4(server):
            bad.append('server %r is not the resolved IPv4 peer' % server)
        if 'pppd_options' not in o:
            bad.append('no pppd_options')
        for k in ('psk', 'ov_local_port'):
            if k in o:
                bad.append('%s on a PPTP interface' % k)
    else:
        host, sep, port = server.partition(':')
        if not ipv4(host) or (sep and not (port.isdigit() and str(int(port)) == port and 1 <= int(port) <= 65535
                                           and port != '1701')):
            bad.append('server %r is not the peer or peer:port (port other than 1701)' % server)
        for k in ('username', 'password'):
            if isinstance(o.get(k), str) and not escaped_ok(o[k]):
                bad.append('%s %r is not escaped for pppd' % (k, o[k]))
        lp = o.get('ov_local_port')
        if lp is not None and not (isinstance(lp, str) and lp.isdigit() and str(int(lp)) == lp
                                   and 31701 <= int(lp) <= 32724):
            bad.append('ov_local_port %r is outside 31701-32724' % lp)
        if 'pppd_options' in o:
            bad.append('pppd_options on an L2TP interface')
    return bad


# ------------------------------------------------------------------ devices

def run_ip(args):
    r = subprocess.run(['ip'] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if r.returncode != 0:
        raise OSError('ip %s: %s' % (' '.join(args), r.stdout.decode(errors='replace').strip()))


def default_addresses(name):
    n = zlib.crc32(name.encode()) % 250 + 1
    return '100.64.%d.1' % n, '100.64.%d.2' % n


def device_name(name, st, b):
    if b.get('l3_device'):
        return b['l3_device']
    prefix = PPP_DEVICE_PREFIX.get(st.get('proto'))
    if prefix:
        return prefix + name
    return (st.get('options') or {}).get('device')


def make_device(name, st, b):
    """Creates the device an up brings (a TUN device by default, or one end of a veth pair) and
    fills in l3_device and the addresses."""
    dev = device_name(name, st, b)
    kind = b.get('device', 'tun' if st.get('proto') in PPP_DEVICE_PREFIX else 'none')
    local, peer = default_addresses(name)
    local, peer = b.get('address', local), b.get('peer', peer)
    st['l3_device'] = dev
    st['ipv4-address'] = [{'address': local, 'mask': 32, 'ptpaddress': peer}] if kind != 'none' or 'address' in b else []
    st['ipv6-address'] = [{'address': b['address6'], 'mask': 128}] if b.get('address6') else []
    if kind == 'none':
        return
    if kind == 'tun':
        run_ip(['tuntap', 'add', 'dev', dev, 'mode', 'tun'])
    elif kind == 'veth':
        other = b.get('peer_device', 'ptp0')
        if b.get('netns'):
            run_ip(['link', 'add', dev, 'type', 'veth', 'peer', 'name', other, 'netns', b['netns']])
            run_ip(['-n', b['netns'], 'link', 'set', other, 'up'])
            run_ip(['-n', b['netns'], 'addr', 'add', peer, 'peer', local, 'dev', other])
        else:
            run_ip(['link', 'add', dev, 'type', 'veth', 'peer', 'name', other])
            run_ip(['link', 'set', other, 'up'])
    else:
        raise OSError('unknown device kind %r' % kind)
    st['made_device'] = dev
    run_ip(['link', 'set', dev, 'up'])
    run_ip(['addr', 'add', local, 'peer', peer, 'dev', dev])
    if b.get('address6'):
        run_ip(['-6', 'addr', 'add', b['address6'] + '/128', 'dev', dev, 'nodad'])


def remove_device(st):
    dev = st.pop('made_device', None)
    if dev:
        subprocess.run(['ip', 'link', 'del', dev], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


# ------------------------------------------------------------------ protocol handlers (the tunnel lane)

def handler_path(proto):
    p = path('handlers', proto or '')
    return p if proto and os.path.isfile(p) and os.access(p, os.X_OK) else None


def start_time(pid):
    """The start time of a running process (None when it is gone or only a zombie is left)."""
    try:
        with open('/proc/%d/stat' % pid) as f:
            fields = f.read().rsplit(')', 1)[1].split()
    except (OSError, IndexError):
        return None
    return None if fields[0] in ('Z', 'X') else fields[19]


def handler_environment(name, st):
    env = dict(os.environ)
    env.update({'NETIFD_INTERFACE': name, 'NETIFD_PROTO': st.get('proto') or '',
                'NETIFD_DEVICE': device_name(name, st, {}) or '',
                'NETIFD_OPTIONS': json.dumps(st.get('options') or {}, sort_keys=True)})
    return env


def start_handler(name, st):
    p = subprocess.Popen([sys.executable, os.path.realpath(__file__), 'supervise', name], start_new_session=True,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    st['supervisor'] = {'pid': p.pid, 'started': start_time(p.pid)}


def stop_handler(name, st):
    sup = st.pop('supervisor', None)
    if sup:
        pid = sup['pid']
        if start_time(pid) == sup.get('started'):
            try:
                os.killpg(pid, signal.SIGTERM)
            except OSError:
                pass
            deadline = time.monotonic() + STOP_WAIT
            while start_time(pid) == sup.get('started') and time.monotonic() < deadline:
                time.sleep(0.02)
            try:
                os.killpg(pid, signal.SIGKILL)
            except OSError:
                pass
    handler = handler_path(st.get('proto'))
    if handler and sup:
        # A teardown that overruns its limit is logged, not a failed down: the interface is down either way.
        limit = float(os.environ.get('NETIFD_STANDIN_TEARDOWN_SECONDS') or 5)
        try:
            subprocess.run([handler, 'teardown', name], env=handler_environment(name, st), stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=limit)
        except subprocess.TimeoutExpired:
            log('netifd: %s (0): stand-in: the %s handler did not tear down within %g s' % (name, st.get('proto'), limit))


def supervise(name):
    """Runs `<handler> setup <name>` and turns its output into interface state: a line holding a JSON
    object reports ({"up": true, "l3_device": ..., "ipv4-address": [...]} or {"errors": [...]}); any
    other line is logged as netifd logs a protocol handler's output ("netifd: <name> (<pid>): line")."""
    me = os.getpid()
    with lock():
        st = read_interface(name)
    if not st:
        return 1
    child = subprocess.Popen([handler_path(st.get('proto')) or '/bin/false', 'setup', name],
                             env=handler_environment(name, st), stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def update(change):
        with lock():
            st = read_interface(name)
            if not st or (st.get('supervisor') or {}).get('pid') != me:
                return False
            change(st)
            write_json(interface_file(name), st)
            return True

    for raw in child.stdout:
        line = raw.decode('utf-8', 'replace').rstrip('\n')
        report = None
        if line.startswith('{'):
            try:
                report = json.loads(line)
            except ValueError:
                report = None
        if not isinstance(report, dict):
            log('netifd: %s (%d): %s' % (name, child.pid, line))
            continue

        def apply(st, report=report):
            for k in ('l3_device', 'ipv4-address', 'ipv6-address', 'errors'):
                if k in report:
                    st[k] = report[k]
            if report.get('errors'):
                st['up'], st['pending'] = False, False
            elif report.get('up') is True:
                if not st.get('up'):
                    log("netifd: Interface '%s' is now up" % name)
                st['up'], st['pending'] = True, False
        if not update(apply):
            break
    status = child.wait()

    def ended(st):
        was_up = st.get('up')
        st.pop('supervisor', None)
        if was_up:
            log("netifd: Interface '%s' is now down" % name)
        elif not st.get('errors'):
            st['errors'] = [{'subsystem': st.get('proto'), 'code': 'SETUP_FAILED', 'status': status}]
        st['up'], st['pending'] = False, False
        st['l3_device'] = None
        st['ipv4-address'], st['ipv6-address'] = [], []
    update(ended)
    return 0


# ------------------------------------------------------------------ the interface life cycle

class lock:
    """An flock on <directory>/.lock (default: this model's state directory)."""

    def __init__(self, directory=None):
        self.directory = directory

    def __enter__(self):
        directory = self.directory or state_dir()
        os.makedirs(directory, exist_ok=True)
        self.fd = os.open(os.path.join(directory, '.lock'), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        os.close(self.fd)


def behaviour(name, proto):
    """The interface's own entry of up.json, else the protocol's handler (None), else the "*" entry,
    else a plain up."""
    table = read_json(path('up.json'), {}) or {}
    if name in table:
        return table[name]
    if handler_path(proto):
        return None
    return table.get('*') or {'mode': 'up'}


def take_down(name, st):
    stop_handler(name, st)
    remove_device(st)
    if st.get('up'):
        log("netifd: Interface '%s' is now down" % name)
    st.update({'up': False, 'pending': False, 'l3_device': None, 'ipv4-address': [], 'ipv6-address': [],
               'errors': []})
    st.pop('outcome', None)
    st.pop('due', None)


def advance(name, st):
    """The scripted outcome of a pending up, once its time has come; or the end of a pending up whose
    handler's supervisor is gone without a word (killed with the caller that started it), as netifd
    ends the setup of a protocol handler that died."""
    sup = st.get('supervisor')
    if st.get('pending') and sup and start_time(sup['pid']) != sup.get('started'):
        st.pop('supervisor', None)
        st.update({'pending': False, 'up': False,
                   'errors': [{'subsystem': st.get('proto'), 'code': 'SETUP_FAILED'}]})
        log('netifd: %s (0): stand-in: the %s handler ended before it reported' % (name, st.get('proto')))
        return True
    b, due = st.get('outcome'), st.get('due')
    if not st.get('pending') or not b or due is None or time.time() < due:
        return False
    st.pop('due', None)
    st.pop('outcome', None)
    st['pending'] = False
    if b.get('mode', 'up') == 'fail':
        st['up'] = False
        st['errors'] = b.get('errors') or [{'subsystem': st.get('proto'), 'code': 'CONNECT_FAILED'}]
        for line in b.get('log', []):
            log(line)
        return True
    try:
        make_device(name, st, b)
    except OSError as e:
        remove_device(st)
        st.update({'up': False, 'l3_device': None, 'ipv4-address': [], 'ipv6-address': [],
                   'errors': [{'subsystem': 'standin', 'code': 'DEVICE_FAILED'}]})
        log('netifd: %s (0): stand-in could not create the device: %s' % (name, e))
        return True
    for line in b.get('log', []):
        log(line)
    st['up'] = True
    log("netifd: Interface '%s' is now up" % name)
    return True


def up(name):
    st = read_interface(name)
    if st is None:
        raise Refusal(4)
    if advance(name, st):
        write_json(interface_file(name), st)
    if st.get('up') or st.get('pending'):
        return
    bad = option_problems(st.get('proto'), st.get('options') or {})
    if bad:
        text = 'netifd stand-in: interface %s does not hold what the staging writes: %s' % (name, '; '.join(bad))
        log('netifd: %s (0): %s' % (name, text))
        st['standin_error'] = text
        write_json(interface_file(name), st)
        raise Refusal(2, text)
    b = behaviour(name, st.get('proto'))
    if b is not None and b.get('mode') == 'refuse':
        raise Refusal(int(b.get('code', 9)), b.get('message'))
    st['errors'] = []
    st['autostart'] = True
    st.pop('standin_error', None)
    log("netifd: Interface '%s' is setting up now" % name)
    st['pending'] = True
    if b is None:
        start_handler(name, st)
    elif b.get('mode') != 'pending':
        st['outcome'] = b
        st['due'] = time.time() + int(b.get('delay_ms', 0)) / 1000
        advance(name, st)
    write_json(interface_file(name), st)


def down(name):
    st = read_interface(name)
    if st is None:
        raise Refusal(4)
    take_down(name, st)
    st['autostart'] = False
    write_json(interface_file(name), st)


def status(name):
    st = read_interface(name)
    if st is None:
        raise Refusal(4)
    if advance(name, st):
        write_json(interface_file(name), st)
    reply = {'up': bool(st.get('up')), 'pending': bool(st.get('pending')), 'available': True,
             'autostart': bool(st.get('autostart')), 'proto': st.get('proto'),
             'ipv4-address': st.get('ipv4-address') or [], 'ipv6-address': st.get('ipv6-address') or []}
    if st.get('up') and st.get('l3_device'):
        reply['l3_device'] = st['l3_device']
    if st.get('errors'):
        reply['errors'] = st['errors']
    return reply


def dump():
    """Every interface's status, as netifd's dump lists them: {"interface": [status + "interface": name]}."""
    entries = []
    for name in known():
        entry = status(name)
        entry['interface'] = name
        entries.append(entry)
    return {'interface': entries}


def reload():
    """Re-reads the committed network package: interfaces appear or vanish, and a running interface
    whose protocol or options changed is taken down."""
    now = committed()
    for name in known():
        if name not in now:
            st = read_interface(name) or {}
            take_down(name, st)
            os.unlink(interface_file(name))
    for name, (proto, options) in now.items():
        st = read_interface(name)
        if st is None:
            write_json(interface_file(name), fresh(proto, options))
            continue
        if st.get('proto') != proto or st.get('options') != options:
            if st.get('up') or st.get('pending'):
                take_down(name, st)
            st['proto'], st['options'] = proto, options
            write_json(interface_file(name), st)


def proto_handlers():
    try:
        with open(path('protocols')) as f:
            names = f.read().split()
    except FileNotFoundError:
        names = DEFAULT_PROTOCOLS
    return {n: {'immediate': n in ('static', 'dhcp'), 'no_device': n in PPP_DEVICE_PREFIX} for n in names}


def call(obj, method, message):
    """A ubus call on network, network.interface (up, down, dump) or network.interface.<name>: (True, reply), or
    (False, None) when the object is not netifd's."""
    if obj == 'network':
        methods = {'reload': lambda: reload(), 'get_proto_handlers': lambda: proto_handlers()}
    elif obj == 'network.interface':
        target = message.get('interface') if isinstance(message, dict) else None
        if method in ('up', 'down') and not isinstance(target, str):
            raise Refusal(2)
        methods = {'up': lambda: up(target), 'down': lambda: down(target), 'dump': lambda: dump()}
    elif obj.startswith('network.interface.'):
        target = obj[len('network.interface.'):]
        methods = {'up': lambda: up(target), 'down': lambda: down(target), 'status': lambda: status(target)}
    else:
        return False, None
    with lock():
        ensure_loaded()
        if obj.startswith('network.interface.') and read_interface(target) is None:
            raise Refusal(4)
        if method not in methods:
            raise Refusal(3)
        return True, methods[method]()


if __name__ == '__main__':
    if len(sys.argv) == 3 and sys.argv[1] == 'supervise':
        sys.exit(supervise(sys.argv[2]))
    sys.stderr.write('usage: netifd.py supervise NAME\n')
    sys.exit(2)
