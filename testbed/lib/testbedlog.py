"""The sandbox's system log, shared by the stand-ins that write to it and by logread.

Messages reach the log as datagrams on /dev/log, which the sandbox's first process appends one line
each to /run/testbed-syslog.log, as the sender wrote them ("<PRI>Mmm dd hh:mm:ss TAG[PID]: MESSAGE",
or RFC 5424 from some senders). TESTBED_SYSLOG names a file to append to (and read) directly instead,
for tests that run outside a sandbox and must not reach this machine's own /dev/log.
"""

import os
import re
import socket
import time

DEFAULT_FILE = '/run/testbed-syslog.log'

FACILITIES = ['kern', 'user', 'mail', 'daemon', 'auth', 'syslog', 'lpr', 'news', 'uucp', 'cron', 'authpriv',
              'ftp', 'ntp', 'security', 'console', 'cron'] + ['local%d' % i for i in range(8)]
LEVELS = ['emerg', 'alert', 'crit', 'err', 'warn', 'notice', 'info', 'debug']
DAEMON_NOTICE = 3 * 8 + 5

BSD = re.compile(r'^<(\d{1,3})>([A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d) (.*)$')
RFC5424 = re.compile(r'^<(\d{1,3})>1 (\d{4})-(\d\d)-(\d\d)T(\d\d:\d\d:\d\d)\S* \S+ (\S+) (\S+) \S+ (?:-|\[.*?\]) ?(.*)$')
SENDER = re.compile(r'^([^\s\[:]+)(?:\[(\d+)\])?: ?(.*)$')


def log_file():
    return os.environ.get('TESTBED_SYSLOG') or DEFAULT_FILE


def send(line, priority=DAEMON_NOTICE):
    """Logs one message given as "TAG[PID]: MESSAGE" or "TAG: MESSAGE", as syslog(3) would."""
    record = '<%d>%s %s' % (priority, time.strftime('%b %e %H:%M:%S'), line)
    direct = os.environ.get('TESTBED_SYSLOG')
    if direct:
        with open(direct, 'a', encoding='utf-8', errors='surrogateescape') as f:
            f.write(record.rstrip('\n') + '\n')
        return
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            s.sendto(record.encode('utf-8', 'surrogateescape'), '/dev/log')
    except OSError:
        pass  # like syslog(3): no log daemon, nothing logged


def logread_form(raw, year):
    """One stored line in logread's form: "Thu Dec 31 13:36:05 2026 daemon.notice TAG[PID]: MESSAGE"."""
    m = BSD.match(raw)
    if m:
        pri, stamp, rest = int(m.group(1)), m.group(2), m.group(3)
        try:
            when = time.strptime('%s %d' % (stamp, year), '%b %d %H:%M:%S %Y')
        except ValueError:
            return raw
    else:
        m = RFC5424.match(raw)
        if not m:
            return raw
        pri = int(m.group(1))
        when = time.strptime('%s-%s-%s %s' % m.group(2, 3, 4, 5), '%Y-%m-%d %H:%M:%S')
        tag, pid, msg = m.group(6), m.group(7), m.group(8)
        rest = '%s%s: %s' % (tag, '' if pid == '-' else '[%s]' % pid, msg)
    facility = FACILITIES[pri >> 3] if (pri >> 3) < len(FACILITIES) else 'user'
    return '%s %s.%s %s' % (time.strftime('%a %b %e %H:%M:%S %Y', when), facility, LEVELS[pri & 7], rest)


def lines():
    """Every stored line, oldest first, in logread's form."""
    try:
        with open(log_file(), encoding='utf-8', errors='surrogateescape') as f:
            raw = f.read().splitlines()
    except FileNotFoundError:
        return []
    year = time.localtime().tm_year
    return [logread_form(r, year) for r in raw if r]
