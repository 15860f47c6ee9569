#!/usr/bin/env python3
"""Prints a TCP port that nothing listens on now, on any address.

The port is drawn from below the kernel's ephemeral range: a port the kernel
hands out for bind(0) is also what it hands out as the source port of
outgoing connections, and under a busy test run one of those can take the
port between the moment it is chosen and the moment a server binds it.
"""
import random
import socket


def ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def main():
    high = ephemeral_low()
    low = min(10000, high - 1000)
    for _ in range(500):
        port = random.randint(low, high - 1)
        s = socket.socket()
        try:
            s.bind(("0.0.0.0", port))
        except OSError:
            continue
        finally:
            s.close()
        print(port)
        return
    raise SystemExit("free_port.py: no free port below the ephemeral range")


main()
