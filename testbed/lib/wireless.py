"""A small model of the router's wireless behind the ubus stand-in (see testbed/README.md, "The
wireless model").

What netifd and hostapd would report is kept in files under WIRELESS_STANDIN_DIR (default
/var/run/wireless-standin):
  status.json            the reply of `network.wireless status` as the last reload left it (tests
                         may rewrite it; the knobs are laid over it at every query)
  devices.json           the running interfaces: {"<ifname>": {"section", "radio", "phy", "mode",
                         "ifindex", "starts", "started_at", "config", "radio_config"}}
  counters.json          {"ifindex": the last index given out, "reloads": reloads since the boot,
                         "queries": status queries since the last reload}
  starts.json            {"<section>": how often an interface of that section was started}
  knobs.json             what the test makes the radios, interfaces, hostapd and the update do
  stations/<section>.json  the stations of an access point (get_clients "clients"), else none
  ucode.log              one JSON line per run of the ucode stand-in
Every change happens under an flock on <dir>/.lock. The first call in a fresh directory starts the
radios of the committed wireless package, as the router does at boot; `network reload` applies the
committed package as hostapd's per-BSS reload does: an interface whose section, radio and options
are unchanged keeps running (same index, same start count), any other is started again.

The sysfs view: `view()` mounts a tmpfs on /sys/class/net of the caller's mount namespace holding a
link for every real device of the network namespace (so a bridge keeps its bridge entry) and a
directory for every running wireless interface, with its phy80211 link; every later ubus call
refreshes it.
"""

import fnmatch
import json
import os
import shutil
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import ucilib  # noqa: E402
# Its state files and refusals are those of the netifd model.
import netifd  # noqa: E402
from netifd import Refusal, confdir, read_json, write_json  # noqa: E402,F401

VIEW = '/sys/class/net'
REAL_DEVICES = '/sys/devices/virtual/net'
# The interface name prefix OpenWrt gives each mode ("phy0-ap0", "phy0-sta0").
MODE_PREFIX = {'ap': 'ap', 'sta': 'sta', 'mesh': 'mesh', 'adhoc': 'ibss', 'monitor': 'mon'}
FIRST_IFINDEX = 1000

# The methods of hostapd's own ubus object, with their argument types as `ubus -v list` shows
# them. config_set is what a per-BSS reload goes through.
HOSTAPD_METHODS = [
    ('reload', {'phy': 'String', 'radio': 'Integer'}),
    ('config_set', {'phy': 'String', 'radio': 'Integer', 'config': 'String', 'prev_config': 'String'}),
    ('config_add', {'iface': 'String', 'config': 'String'}),
    ('config_remove', {'iface': 'String'}),
    ('bss_info', {'iface': 'String'}),
]
HOSTAPD_IFACE_METHODS = [('get_clients', {}), ('get_status', {})]
NETWORK_WIRELESS_METHODS = [('up', {'device': 'String'}), ('down', {'device': 'String'}),
                            ('reconf', {'device': 'String'}), ('status', {'device': 'String'}),
                            ('notify', {}), ('get_validate', {'device': 'String'})]


def state_dir():
    return os.path.abspath(os.environ.get('WIRELESS_STANDIN_DIR') or '/var/run/wireless-standin')


def path(*parts):
    return os.path.join(state_dir(), *parts)


def lock():
    return netifd.lock(state_dir())


def as_dict(value):
    return value if isinstance(value, dict) else {}


def knobs():
    return as_dict(read_json(path('knobs.json'), {}))


def radio_knob(k, radio):
    return as_dict(as_dict(k.get('radios')).get(radio))


def interface_knob(k, section):
    return as_dict(as_dict(k.get('interfaces')).get(section))


def update_knob(k, section):
    updates = as_dict(k.get('updates'))
    return as_dict(updates.get(section, updates.get('*')))


# ------------------------------------------------------------------ the committed configuration

def words(value):
    """A UCI value as a list: a list as it is, a text split at white space."""
    return list(value) if isinstance(value, list) else value.split()


def radio_phys(radios):
    """radio section -> phy: option phy, else phy<N> by its place among the radios."""
    return {radio.name: radio.options.get('phy') or 'phy%d' % index for index, radio in enumerate(radios)}


def committed_sections():
    try:
        pkg = ucilib.load(confdir(), 'wireless')
    except ucilib.UciError:
        pkg = None
    return pkg.sections if pkg else []


def phys():
    """phy -> radio section, of the committed package."""
    radios = [s for s in committed_sections() if s.type == 'wifi-device']
    return {phy: radio for radio, phy in radio_phys(radios).items()}


def wanted():
    """(status, devices) the committed wireless package asks for, devices without ifindex/starts."""
    sections = committed_sections()
    radios = [s for s in sections if s.type == 'wifi-device']
    phy_of = radio_phys(radios)
    status, devices = {}, {}
    for radio in radios:
        disabled = radio.options.get('disabled') == '1'
        phy = phy_of[radio.name]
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


def same_bss(before, d):
    """The interface runs on as it is: same section, radio and options. A pinned ifname that names
    the interface it already runs as changes nothing (the name is the key)."""
    if not before:
        return False

    def options(x):
        return {k: v for k, v in (x.get('config') or {}).items() if k != 'ifname'}
    return (all(before.get(k) == d[k] for k in ('section', 'radio', 'phy', 'radio_config'))
            and options(before) == options(d))


def mbssid(d):
    return (d.get('radio_config') or {}).get('mbssid') not in (None, '', '0')


def apply(status, devices, boot=False):
    """Puts the wanted state in place: unchanged interfaces keep running, others start anew. On a
    radio with MBSSID, any change starts every interface of the radio anew."""
    old = as_dict(read_json(path('devices.json'), {}))
    counters = as_dict(read_json(path('counters.json'), {}))
    starts = as_dict(read_json(path('starts.json'), {}))
    if not boot:
        counters['reloads'] = counters.get('reloads', 0) + 1
    counters['queries'] = 0
    changed_radios = set()
    for ifname, d in devices.items():
        if not same_bss(old.get(ifname), d):
            changed_radios.add(d['radio'])
    for ifname, before in old.items():
        now = devices.get(ifname)
        if not now or now['section'] != before.get('section'):
            changed_radios.add(before.get('radio'))
    for ifname, d in devices.items():
        before = old.get(ifname)
        if same_bss(before, d) and not (mbssid(d) and d['radio'] in changed_radios):
            for k in ('ifindex', 'starts', 'started_at'):
                d[k] = before.get(k, 0)
            continue
        counters['ifindex'] = counters.get('ifindex', FIRST_IFINDEX) + 1
        d['ifindex'] = counters['ifindex']
        starts[d['section']] = starts.get(d['section'], 0) + 1
        d['starts'] = starts[d['section']]
        d['started_at'] = counters.get('reloads', 0)
    write_json(path('counters.json'), counters)
    write_json(path('starts.json'), starts)
    write_json(path('devices.json'), devices)
    write_json(path('status.json'), status)


def ensure_loaded():
    if not os.path.exists(path('status.json')):
        apply(*wanted(), boot=True)


def reload():
    with lock():
        ensure_loaded()
        apply(*wanted())
        refresh_locked()


# ------------------------------------------------------------------ what runs

def hidden(d, counters, k):
    """An access point that the latest reload started and that the update knobs keep down."""
    reloads = counters.get('reloads', 0)
    if d.get('mode') != 'ap' or not reloads or d.get('started_at') != reloads:
        return False
    u = update_knob(k, d.get('section'))
    if u.get('never'):
        return True
    delay = u.get('delay') or 0
    return isinstance(delay, int) and delay > 0 and counters.get('queries', 0) <= delay


def running(k=None, counters=None, devices=None):
    """ifname -> device of every interface that runs now (the update knobs can hold some back);
    the knobs, counters and devices are read unless the caller has them."""
    k = knobs() if k is None else k
    counters = as_dict(read_json(path('counters.json'), {})) if counters is None else counters
    devices = as_dict(read_json(path('devices.json'), {})) if devices is None else devices
    return {n: d for n, d in devices.items() if isinstance(d, dict) and not hidden(d, counters, k)}


def running_config(d, k):
    config = dict(d.get('config') or {})
    config.update(as_dict(interface_knob(k, d.get('section')).get('config')))
    return config


def status_reply():
    """network.wireless status: status.json with what runs now and the knobs laid over it."""
    counters = as_dict(read_json(path('counters.json'), {}))
    counters['queries'] = counters.get('queries', 0) + 1
    write_json(path('counters.json'), counters)
    k = knobs()
    devices = as_dict(read_json(path('devices.json'), {}))
    up = running(k, counters, devices)
    held = {n for n in devices if n not in up}
    status = read_json(path('status.json'), {})
    if not isinstance(status, dict):
        return status
    for name in list(status):
        radio, rk = status[name], radio_knob(k, name)
        if rk.get('missing'):
            del status[name]
            continue
        if not isinstance(radio, dict):
            continue
        if isinstance(radio.get('interfaces'), list):
            radio['interfaces'] = [i for i in radio['interfaces']
                                   if not (isinstance(i, dict) and i.get('ifname') in held)]
            for i in radio['interfaces']:
                if not isinstance(i, dict):
                    continue
                ik = interface_knob(k, i.get('section'))
                if isinstance(ik.get('config'), dict) and isinstance(i.get('config'), dict):
                    i['config'].update(ik['config'])
                if 'ifname' in ik:
                    i['ifname'] = ik['ifname']
        for flag in ('pending', 'disabled'):
            if flag in rk:
                radio[flag] = bool(rk[flag])
        if rk.get('down'):
            radio['up'] = False
        if isinstance(rk.get('config'), dict) and isinstance(radio.get('config'), dict):
            radio['config'].update(rk['config'])
    return status


def freq_channel(d):
    channel = str(d.get('radio_config', {}).get('channel', ''))
    if channel.isdigit() and 1 <= int(channel) <= 13:
        return 2407 + 5 * int(channel), int(channel)
    return 5180, 36


def get_clients(d):
    stations = read_json(path('stations', d['section'] + '.json'), {})
    return {'freq': freq_channel(d)[0], 'clients': stations}


def get_status(ifname, d, k):
    """hostapd.<ifname> get_status of a running access point; the update knobs can make the one
    the latest reload started report another state or SSID."""
    freq, channel = freq_channel(d)
    reply = {'status': 'ENABLED', 'ssid': running_config(d, k).get('ssid', ''), 'bssid': mac(ifname),
             'freq': freq, 'channel': channel}
    counters = as_dict(read_json(path('counters.json'), {}))
    if counters.get('reloads') and d.get('started_at') == counters.get('reloads'):
        u = update_knob(k, d.get('section'))
        for key in ('status', 'ssid'):
            if key in u:
                reply[key] = u[key]
    return reply


# ------------------------------------------------------------------ ubus objects

def call(obj, method, message):
    """A ubus call on network.wireless or hostapd.<ifname>: (True, reply), or (False, None) when the
    object is not the model's. hostapd has an object for every running access point only."""
    if obj != 'network.wireless' and not obj.startswith('hostapd.'):
        return False, None
    with lock():
        ensure_loaded()
        if obj == 'network.wireless':
            methods = {'status': status_reply}
        else:
            k = knobs()
            ifname = obj[len('hostapd.'):]
            d = running(k).get(ifname)
            if d is None or d.get('mode') != 'ap':
                raise Refusal(4)
            methods = {'get_clients': lambda: get_clients(d), 'get_status': lambda: get_status(ifname, d, k)}
        if method not in methods:
            raise Refusal(3)
        return True, methods[method]()


def objects():
    """name -> [(method, argument types)] of the objects the model serves now."""
    with lock():
        ensure_loaded()
        k = knobs()
        out = {'network.wireless': NETWORK_WIRELESS_METHODS}
        firmware = as_dict(k.get('firmware'))
        if firmware.get('hostapd', True):
            out['hostapd'] = [m for m in HOSTAPD_METHODS
                              if m[0] != 'config_set' or firmware.get('config_set', True)]
        for ifname, d in running(k).items():
            if d.get('mode') == 'ap':
                out['hostapd.' + ifname] = HOSTAPD_IFACE_METHODS
        return out


def listing(pattern, verbose, extra=None):
    """What `ubus [-v] list [PATTERN]` prints for the model's objects and `extra` (name -> method
    names); None when nothing matches a pattern."""
    found = {n: m for n, m in (extra or {}).items()}
    found.update(objects())
    names = sorted(n for n in found if pattern is None or fnmatch.fnmatchcase(n, pattern))
    if not names:
        return None
    out = []
    for name in names:
        if not verbose:
            out.append(name + '\n')
            continue
        out.append("'%s' @%08x\n" % (name, zlib.crc32(name.encode())))
        for method, args in found[name]:
            out.append('\t"%s":%s\n' % (method, json.dumps(args, separators=(',', ':'))))
    return ''.join(out)


# ------------------------------------------------------------------ the driver (ucode)

FULLMAC_SCRIPT = ("import { phy_is_fullmac } from '/usr/share/hostap/common.uc'; "
                  "exit(phy_is_fullmac(ARGV[0]) ? 1 : 0);")
COMMON_UC = '/usr/share/hostap/common.uc'


def fullmac(phy):
    """True or False for a phy of the committed radios; None for any other."""
    radio = phys().get(phy)
    if radio is None:
        return None
    return bool(radio_knob(knobs(), radio).get('fullmac'))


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


def phy_dir(phy):
    """Where a phy80211 link leads: a directory named after the phy (the kernel's is
    /sys/class/ieee80211/<phy>, which this kernel cannot have)."""
    return path('ieee80211', phy)


def device_files(ifname, d, k):
    """The entries of a running wireless interface's directory in the view: text, or ('link',
    target)."""
    files = {'ifindex': '%d\n' % d['ifindex'], 'address': mac(ifname) + '\n', 'operstate': 'up\n',
             'type': '1\n', 'uevent': 'DEVTYPE=wlan\nINTERFACE=%s\nIFINDEX=%d\n' % (ifname, d['ifindex'])}
    phy = d.get('phy')
    if phy and '/' not in phy and radio_knob(k, d.get('radio')).get('phy_link', True):
        os.makedirs(phy_dir(phy), exist_ok=True)
        files['phy80211'] = ('link', phy_dir(phy))
    return files


def put_entry(fp, content):
    if isinstance(content, tuple):
        if os.path.islink(fp) and os.readlink(fp) == content[1]:
            return
        if os.path.lexists(fp):
            os.unlink(fp)
        os.symlink(content[1], fp)
        return
    if os.path.islink(fp):
        os.unlink(fp)
    if read_text(fp) != content:
        with open(fp, 'w') as out:
            out.write(content)


def refresh_locked():
    if not view_active():
        return
    k = knobs()
    real = set(real_devices())
    up = {n: d for n, d in running(k).items()
          if n and '/' not in n and n not in ('.', '..') and n not in real}
    for entry in os.listdir(VIEW):
        p = os.path.join(VIEW, entry)
        if os.path.islink(p):
            if entry not in real:
                os.unlink(p)
        elif entry not in up:
            shutil.rmtree(p, ignore_errors=True)
    for name in real:
        p = os.path.join(VIEW, name)
        if not os.path.lexists(p):
            os.symlink('../../devices/virtual/net/' + name, p)
    for name, d in up.items():
        p = os.path.join(VIEW, name)
        os.makedirs(p, exist_ok=True)
        files = device_files(name, d, k)
        for f in os.listdir(p):
            if f not in files:
                os.unlink(os.path.join(p, f))
        for f, content in files.items():
            put_entry(os.path.join(p, f), content)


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


def set_knobs(text):
    """Replaces knobs.json with a JSON object (the test control's `knobs`)."""
    value = json.loads(text)
    if not isinstance(value, dict):
        raise ValueError('knobs must be a JSON object')
    with lock():
        write_json(path('knobs.json'), value)
        refresh_locked()
