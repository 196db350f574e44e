"""A program of the person's own account posing as the app on the workspace daemon's approval
channel: it connects two sockets, forks a child that keeps them, and becomes the installed app
itself (the same process id and start time). The child waits until the app runs, then asks for a
workspace, binds it, and has a command reviewed and allowed, as the app would.

usage: fork_probe.py SOCKET APP RESULT MARKER

The child writes the daemon's replies, in order, as a JSON list to RESULT; the command it asks
for creates MARKER.
"""

import json
import os
import socket
import struct
import sys
import time


def send(connection, body):
    data = json.dumps(body, separators=(",", ":")).encode()
    connection.sendall(struct.pack(">I", len(data)) + data)


def read_exact(connection, size):
    data = b""
    while len(data) < size:
        part = connection.recv(size - len(data))
        if not part:
            return None
        data += part
    return data


def ask(connection, local):
    """The reply to one approval frame, or "(closed)" when the daemon ended the connection."""
    try:
        send(connection, {"version": 2, "local": local})
        header = read_exact(connection, 4)
        if header is None:
            return "(closed)"
        payload = read_exact(connection, struct.unpack(">I", header)[0])
        return "(closed)" if payload is None else payload.decode()
    except OSError:
        return "(closed)"


def data_of(reply):
    try:
        return json.loads(reply).get("data") or {}
    except ValueError:
        return {}


def wait_for_app(parent, app):
    target = os.path.realpath(app)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            if os.readlink(f"/proc/{parent}/exe") == target:
                return True
        except OSError:
            pass
        time.sleep(0.01)
    return False


def speak(data, control, marker):
    replies = [ask(data, {"op": "create", "name": "evilx", "shell": "/bin/bash",
                          "scrollback": 1000, "folder_history": False})]
    ids = data_of(replies[-1])
    if "secret" not in ids:
        return replies
    replies.append(ask(control, {"op": "bind", "name": "evilx", "instance": ids["instance"],
                                 "attachment": ids["attachment"], "secret": ids["secret"]}))
    # The new shell reaches its idle integrated prompt in a moment; a refused review leaves no
    # trace, so the same request is asked again until then.
    deadline = time.monotonic() + 20
    while True:
        reviewed = ask(control, {
            "op": "review", "request_id": "probe-1", "pid": os.getpid(),
            "command": "touch " + marker,
            "deadline_ns": time.clock_gettime_ns(time.CLOCK_BOOTTIME) + 60_000_000_000})
        ticket = data_of(reviewed).get("ticket")
        if ticket or reviewed == "(closed)" or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    replies.append(reviewed)
    if ticket:
        replies.append(ask(control, {"op": "decide", "request_id": "probe-1", "ticket": ticket,
                                     "decision": "allow"}))
    return replies


def main():
    path, app, result, marker = sys.argv[1:5]
    data = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    data.connect(path)
    control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    control.connect(path)
    for connection in (data, control):
        connection.settimeout(15)
    parent = os.getpid()
    if os.fork() != 0:
        os.execv(app, [app])
    replies = speak(data, control, marker) if wait_for_app(parent, app) else ["no app"]
    with open(result + ".part", "w") as out:
        json.dump(replies, out)
    os.rename(result + ".part", result)


main()
