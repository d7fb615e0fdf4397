#!/usr/bin/python3
# XMPP clients for the live suites, on slixmpp. Every mode logs two users in (plain
# authentication on a test server), does its exchange and prints one JSON line of results.
#
#   xmpp-clients.py SERVER PORT SENDER RECEIVER MODE [ARG] [--tls] [--timeout S]
#   modes:
#     messages FILE   the sender sends each body of FILE (a JSON list of strings) to the
#                     receiver, fast; prints {"received": [bodies in arrival order]}
#     roster          the sender adds the receiver to its roster under a name, reads its roster
#                     as the server pushed it back and sends the receiver a directed presence; prints {"roster": {jid:
#                     name}, "presence": true|false}
#   --tls             require STARTTLS (the server's certificate is not verified: a test server)
import asyncio
import json
import logging
import ssl
import sys

import slixmpp

logging.basicConfig(level=logging.ERROR)


def parse(argv):
    opts = {"tls": False, "timeout": 60.0}
    rest = []
    i = 0
    while i < len(argv):
        if argv[i] == "--tls":
            opts["tls"] = True
        elif argv[i] == "--timeout":
            i += 1
            opts["timeout"] = float(argv[i])
        else:
            rest.append(argv[i])
        i += 1
    return rest, opts


class Client(slixmpp.ClientXMPP):
    def __init__(self, jid, tls):
        super().__init__(jid, "secret")
        loop = asyncio.get_event_loop()
        self.ready = loop.create_future()
        self.bodies = []
        self.wanted = None
        self.done = loop.create_future()
        self.presence = loop.create_future()
        self.tls_used = False
        self.add_event_handler("session_start", self.started)
        self.add_event_handler("message", self.message)
        self.add_event_handler("presence_available", self.available)
        self.add_event_handler("ssl_cert", lambda pem: None)
        self.add_event_handler("tls_success", self.tls)
        self.add_event_handler(
            "failed_auth", lambda e: self.ready.done() or self.ready.set_exception(RuntimeError("auth")))
        self["feature_mechanisms"].unencrypted_plain = True
        if tls:
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            self.ssl_context = context

    def tls(self, event):
        self.tls_used = True

    async def started(self, event):
        self.send_presence()
        await self.get_roster()
        if not self.ready.done():
            self.ready.set_result(True)

    def message(self, msg):
        if msg["type"] not in ("chat", "normal"):
            return
        self.bodies.append(msg["body"])
        if self.wanted is not None and len(self.bodies) >= self.wanted and not self.done.done():
            self.done.set_result(True)

    def available(self, presence):
        if not self.presence.done() and presence["from"].bare != self.boundjid.bare:
            self.presence.set_result(True)


async def main():
    (server, port, sender, receiver, mode, *arg), opts = parse(sys.argv[1:])
    a, b = Client(sender, opts["tls"]), Client(receiver, opts["tls"])
    for c in (a, b):
        c.connect((server, int(port)), use_ssl=False, force_starttls=opts["tls"], disable_starttls=not opts["tls"])
    timeout = opts["timeout"]
    await asyncio.wait_for(asyncio.gather(a.ready, b.ready), timeout)
    result = {"tls": a.tls_used and b.tls_used}
    if mode == "messages":
        bodies = json.load(open(arg[0]))
        b.wanted = len(bodies)
        for body in bodies:
            a.send_message(mto=b.boundjid.full, mbody=body, mtype="chat")
        try:
            await asyncio.wait_for(b.done, timeout)
        except asyncio.TimeoutError:
            pass
        result["received"] = b.bodies
    elif mode == "roster":
        await a.update_roster(b.boundjid.bare, name="Friend of " + a.boundjid.user)
        await asyncio.sleep(0.5)  # the server's roster push
        roster = a.client_roster
        result["roster"] = {jid: roster[jid]["name"] for jid in roster.keys() if jid != a.boundjid.bare}
        a.send_presence(pto=b.boundjid.full)
        try:
            await asyncio.wait_for(b.presence, timeout)
            result["presence"] = True
        except asyncio.TimeoutError:
            result["presence"] = False
    print(json.dumps(result))
    for c in (a, b):
        c.disconnect()
    await asyncio.sleep(0.3)


try:
    asyncio.get_event_loop().run_until_complete(main())
except Exception as e:  # one line for the log; the caller checks the exit status
    print("ERROR", type(e).__name__, e, file=sys.stderr)
    sys.exit(1)
