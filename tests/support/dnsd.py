#!/usr/bin/python3
"""The DNS server of the resolver tests, on UDP at one address and port. The first argument is
that address, the second the port (0 for any free one), the third a JSON object of rules by the
first label's prefix up to a "-" (or the whole first label): "a" and "aaaa" lists of addresses,
"ttl" in seconds, "delay" in seconds before the answer, "silent" for none ever, "nxdomain" for a
name that does not exist. A name no rule knows does not exist either. Prints "port N" once it
listens and "query NAME TYPE" for every query, then serves until it is killed."""
import json
import socket
import sys
import threading

from dnslib import AAAA, QTYPE, RCODE, RR, A, DNSRecord


def main():
    address, port, rules = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3])
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    # A burst of hundreds of names at once must not overflow the default buffer: a query
    # dropped here would be asked again, and the tests count queries.
    so_rcvbufforce = 33  # Linux's; Python names only SO_RCVBUF, which rmem_max caps
    try:
        sock.setsockopt(socket.SOL_SOCKET, so_rcvbufforce, 8 << 20)
    except PermissionError:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    sock.bind((address, port))
    print("port", sock.getsockname()[1], flush=True)
    send_lock = threading.Lock()

    def send(reply, peer):
        with send_lock:
            sock.sendto(reply, peer)

    while True:
        data, peer = sock.recvfrom(4096)
        try:
            query = DNSRecord.parse(data)
        except Exception:
            continue
        name = str(query.q.qname).rstrip(".")
        qtype = QTYPE[query.q.qtype]
        print("query", name, qtype, flush=True)
        first = name.split(".")[0]
        rule = rules.get(first.split("-")[0], rules.get(first))
        reply = query.reply()
        if rule is None or rule.get("nxdomain"):
            reply.header.rcode = RCODE.NXDOMAIN
        elif rule.get("silent"):
            continue
        else:
            ttl = rule.get("ttl", 60)
            if qtype == "A":
                for a in rule.get("a", []):
                    reply.add_answer(RR(query.q.qname, QTYPE.A, rdata=A(a), ttl=ttl))
            elif qtype == "AAAA":
                for a in rule.get("aaaa", []):
                    reply.add_answer(RR(query.q.qname, QTYPE.AAAA, rdata=AAAA(a), ttl=ttl))
        packed = reply.pack()
        delay = rule.get("delay", 0) if rule else 0
        if delay:
            threading.Timer(delay, send, (packed, peer)).start()
        else:
            send(packed, peer)


if __name__ == "__main__":
    main()
