"""A small model of the router's wireless behind the ubus stand-in (see testbed/README.md, "The
wireless model").

What netifd and hostapd would report is kept in files under WIRELESS_STANDIN_DIR (default
/var/run/wireless-standin):
  status.json            the reply of `network.wireless status` (tests may rewrite it)
  devices.json           the running interfaces: {"<ifname>": {"section", "radio", "phy", "mode",
                         "ifindex", "starts", "config"}}; the sysfs view shows exactly these
  counters.json          {"ifindex": the last interface index given out}
  stations/<section>.json  the stations of an access point (get_clients "clients"), else none
Every change happens under an flock on <dir>/.lock. The first call in a fresh directory starts the
radios of the committed wireless package, as the router does at boot; `network reload` starts,
restarts and stops interfaces after the committed package. An interface whose own options and whose
radio's options are unchanged keeps running (same interface index); any other is started again.

The sysfs view: `view()` mounts a tmpfs on /sys/class/net of the caller's mount namespace holding a
link for every real device of the network namespace (so a bridge keeps its bridge entry) and a
directory for every running wireless interface; every later ubus call refreshes it.
"""

import fcntl
import os
import shutil
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import ucilib  # noqa: E402
# Its state files and refusals are those of the netifd model.
from netifd import Refusal, confdir, read_json, write_json  # noqa: E402,F401

VIEW = '/sys/class/net'
REAL_DEVICES = '/sys/devices/virtual/net'
# The interface name prefix OpenWrt gives each mode ("phy0-ap0", "phy0-sta0").
MODE_PREFIX = {'ap': 'ap', 'sta': 'sta', 'mesh': 'mesh', 'adhoc': 'ibss', 'monitor': 'mon'}
FIRST_IFINDEX = 1000


def state_dir():
    return os.environ.get('WIRELESS_STANDIN_DIR') or '/var/run/wireless-standin'


def path(*parts):
    return os.path.join(state_dir(), *parts)


class lock:
    def __enter__(self):
        os.makedirs(state_dir(), exist_ok=True)
        self.fd = os.open(path('.lock'), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        os.close(self.fd)


# ------------------------------------------------------------------ the committed configuration

def words(value):
    """A UCI value as a list: a list as it is, a text split at white space."""
    return list(value) if isinstance(value, list) else value.split()


def wanted():
    """(status, devices) the committed wireless package asks for, devices without ifindex/starts."""
    try:
        pkg = ucilib.load(confdir(), 'wireless')
    except ucilib.UciError:
        pkg = None
    sections = pkg.sections if pkg else []
    radios = [s for s in sections if s.type == 'wifi-device']
    status, devices = {}, {}
    for index, radio in enumerate(radios):
        disabled = radio.options.get('disabled') == '1'
        phy = radio.options.get('phy') or 'phy%d' % index
        entry = {'up': False, 'pending': False, 'autostart': True, 'disabled': disabled,
                 'retry_setup_failed': False, 'config': dict(radio.options), 'interfaces': []}
        status[radio.name] = entry
        if disabled:
            continue
        counters = {}
        for s in sections:
            if s.type != 'wifi-iface' or s.options.get('device') != radio.name or s.options.get('disabled') == '1':
                continue
            mode = s.options.get('mode') or 'ap'
            ifname = s.options.get('ifname')
            if not ifname:
                prefix = MODE_PREFIX.get(mode, mode)
                ifname = '%s-%s%d' % (phy, prefix, counters.get(prefix, 0))
                counters[prefix] = counters.get(prefix, 0) + 1
            config = dict(s.options)
            config['mode'] = mode
            if 'network' in config:
                config['network'] = words(config['network'])
            entry['interfaces'].append({'section': s.name, 'ifname': ifname, 'config': config,
                                        'vlans': [], 'stations': []})
            devices[ifname] = {'section': s.name, 'radio': radio.name, 'phy': phy, 'mode': mode,
                               'config': config, 'radio_config': dict(radio.options)}
        entry['up'] = bool(entry['interfaces'])
    return status, devices


def apply(status, devices):
    """Puts the wanted state in place: unchanged interfaces keep running, others start anew."""
    old = read_json(path('devices.json'), {}) or {}
    counters = read_json(path('counters.json'), {}) or {}
    for ifname, d in devices.items():
        before = old.get(ifname)
        if before and all(before.get(k) == d[k] for k in ('section', 'radio', 'config', 'radio_config')):
            d['ifindex'], d['starts'] = before['ifindex'], before.get('starts', 1)
            continue
        counters['ifindex'] = counters.get('ifindex', FIRST_IFINDEX) + 1
        d['ifindex'] = counters['ifindex']
        d['starts'] = (before.get('starts', 0) if before and before.get('section') == d['section'] else 0) + 1
    write_json(path('counters.json'), counters)
    write_json(path('devices.json'), devices)
    write_json(path('status.json'), status)


def ensure_loaded():
    if not os.path.exists(path('status.json')):
        apply(*wanted())


def reload():
    with lock():
        apply(*wanted())
        refresh_locked()


# ------------------------------------------------------------------ ubus objects

def running_ap(ifname):
    d = (read_json(path('devices.json'), {}) or {}).get(ifname)
    return d if d and d.get('mode') == 'ap' else None


def get_clients(d):
    stations = read_json(path('stations', d['section'] + '.json'), {})
    channel = str(d.get('radio_config', {}).get('channel', ''))
    freq = 2407 + 5 * int(channel) if channel.isdigit() and 1 <= int(channel) <= 13 else 5180
    return {'freq': freq, 'clients': stations}


def call(obj, method, message):
    """A ubus call on network.wireless or hostapd.<ifname>: (True, reply), or (False, None) when the
    object is not the model's. hostapd has an object for every running access point only."""
    if obj != 'network.wireless' and not obj.startswith('hostapd.'):
        return False, None
    with lock():
        ensure_loaded()
        if obj == 'network.wireless':
            methods = {'status': lambda: read_json(path('status.json'), {})}
        else:
            d = running_ap(obj[len('hostapd.'):])
            if d is None:
                raise Refusal(4)
            methods = {'get_clients': lambda: get_clients(d)}
        if method not in methods:
            raise Refusal(3)
        return True, methods[method]()


# ------------------------------------------------------------------ the sysfs view

def view_active():
    return os.path.ismount(VIEW)


def real_devices():
    try:
        return sorted(os.listdir(REAL_DEVICES))
    except FileNotFoundError:
        return []


def mac(ifname):
    h = zlib.crc32(ifname.encode())
    return '02:%02x:%02x:%02x:%02x:%02x' % (0x57, h >> 24 & 0xff, h >> 16 & 0xff, h >> 8 & 0xff, h & 0xff)


def device_files(ifname, d):
    """The files of a running wireless interface's directory in the view."""
    return {'ifindex': '%d\n' % d['ifindex'], 'address': mac(ifname) + '\n', 'operstate': 'up\n',
            'type': '1\n', 'uevent': 'DEVTYPE=wlan\nINTERFACE=%s\nIFINDEX=%d\n' % (ifname, d['ifindex'])}


def refresh_locked():
    if not view_active():
        return
    real = set(real_devices())
    running = {n: d for n, d in (read_json(path('devices.json'), {}) or {}).items()
               if n and '/' not in n and n not in ('.', '..') and n not in real}
    for entry in os.listdir(VIEW):
        p = os.path.join(VIEW, entry)
        if os.path.islink(p):
            if entry not in real:
                os.unlink(p)
        elif entry not in running:
            shutil.rmtree(p, ignore_errors=True)
    for name in real:
        p = os.path.join(VIEW, name)
        if not os.path.lexists(p):
            os.symlink('../../devices/virtual/net/' + name, p)
    for name, d in running.items():
        p = os.path.join(VIEW, name)
        os.makedirs(p, exist_ok=True)
        for f, text in device_files(name, d).items():
            fp = os.path.join(p, f)
            if read_text(fp) != text:
                with open(fp, 'w') as out:
                    out.write(text)


def read_text(p):
    try:
        with open(p) as f:
            return f.read()
    except FileNotFoundError:
        return None


def refresh():
    """Brings the view up to date with the real devices and the running interfaces."""
    if not view_active():
        return
    with lock():
        refresh_locked()


def view():
    """Mounts the view on /sys/class/net of this mount namespace (once) and fills it."""
    with lock():
        ensure_loaded()
        if not view_active():
            subprocess.run(['mount', '-t', 'tmpfs', '-o', 'mode=0755', 'wireless-standin', VIEW], check=True)
        refresh_locked()
