"""Talking to the procd stand-in (testbed/procd/procd), shared by it, by rc.common and by ubus.

The stand-in is one long-lived process per sandbox, started on first need in a session of its own
(so it is nobody's child and no caller waits for it), serving one JSON request per connection on
PROCD_STANDIN_DIR/control.sock (default /var/run/procd-standin).
"""

import fcntl
import json
import os
import socket
import subprocess
import sys
import time

STATE_DIR = os.environ.get('PROCD_STANDIN_DIR') or '/var/run/procd-standin'
SOCKET = os.path.join(STATE_DIR, 'control.sock')
DAEMON = os.path.join(os.path.dirname(os.path.realpath(__file__)), '..', 'procd', 'procd')


class Failure(Exception):
    def __init__(self, code, text):
        super().__init__(text)
        self.code = code


def _request(message):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(30)
        s.connect(SOCKET)
        s.sendall((json.dumps(message) + '\n').encode())
        data = b''
        while not data.endswith(b'\n'):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    reply = json.loads(data)
    if 'error' in reply:
        raise Failure(reply.get('code', 9), reply['error'])
    return reply.get('reply')


def running():
    try:
        _request({'method': 'ping'})
        return True
    except (OSError, ValueError):
        return False


def ensure():
    """Starts the stand-in unless it already serves."""
    if running():
        return
    os.makedirs(STATE_DIR, exist_ok=True)
    with open(os.path.join(STATE_DIR, '.start.lock'), 'w') as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if running():
            return
        try:
            os.unlink(SOCKET)
        except FileNotFoundError:
            pass
        subprocess.Popen([sys.executable, DAEMON, 'serve'], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, close_fds=True, start_new_session=True, cwd='/')
        deadline = time.monotonic() + 10
        while not running():
            if time.monotonic() > deadline:
                raise Failure(10, 'procd stand-in did not start')
            time.sleep(0.01)


def call(method, message, start=False):
    """One ubus-style call of object "service". Without a running stand-in, reads answer as procd
    with no services would, and only `start` brings it up."""
    if start:
        ensure()
    elif not running():
        return {} if method == 'list' else None
    return _request({'method': method, 'message': message})
