"""A real SMTP server on loopback for the mail sender's tests (aiosmtpd, system python3).

Starts several servers on free 127.0.0.1 ports, each a different configuration, prints one line
"READY name=port ..." when all listen, then one JSON line per event on stdout:
  {"srv": name, "ev": "EHLO"|"HELO"|"AUTH"|"DATA"|"QUIT", ...}
DATA events carry the envelope (sender, recipients, MAIL parameters) and the message bytes as
the server received them (dot-stuffing already undone), in Base64. It runs until stdin closes.

Servers (user "admin", password "heslo" is the only valid login):
  all    AUTH CRAM-MD5 LOGIN PLAIN offered, authentication required
  plain  AUTH LOGIN PLAIN offered, authentication required
  login  AUTH LOGIN offered, authentication required
  open   AUTH CRAM-MD5 LOGIN PLAIN offered, mail accepted without authentication
  helo   EHLO refused; HELO accepted, mail accepted without authentication
"""
import base64
import hmac
import json
import logging
import socket
import sys
import threading
import warnings

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

warnings.simplefilter("ignore")
logging.getLogger("mail.log").setLevel(logging.CRITICAL)

USER = b"admin"
PASSWORD = b"heslo"
_lock = threading.Lock()


def emit(record):
    with _lock:
        sys.stdout.write(json.dumps(record) + "\n")
        sys.stdout.flush()


class Handler:
    def __init__(self, name, refuse_ehlo=False):
        self.name = name
        self.refuse_ehlo = refuse_ehlo

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        emit({"srv": self.name, "ev": "EHLO", "arg": hostname})
        if self.refuse_ehlo:
            session.extended_smtp = False
            return ["502 5.5.2 EHLO not supported here"]
        session.host_name = hostname
        return responses

    async def handle_HELO(self, server, session, envelope, hostname):
        emit({"srv": self.name, "ev": "HELO", "arg": hostname})
        session.host_name = hostname
        return "250 " + server.hostname

    async def handle_DATA(self, server, session, envelope):
        emit({
            "srv": self.name, "ev": "DATA",
            "from": envelope.mail_from, "to": envelope.rcpt_tos,
            "options": envelope.mail_options,
            "content": base64.b64encode(envelope.original_content).decode("ascii"),
        })
        return "250 2.0.0 Message accepted"

    async def handle_QUIT(self, server, session, envelope):
        emit({"srv": self.name, "ev": "QUIT"})
        return "221 Bye"

    async def auth_CRAM__MD5(self, server, args):
        challenge = b"<1896.697170952@peer.test>"
        answer = await server.challenge_auth(challenge)
        user, _, digest = bytes(answer).partition(b" ")
        expected = hmac.new(PASSWORD, challenge, "md5").hexdigest().encode()
        ok = user == USER and hmac.compare_digest(digest, expected)
        emit({"srv": self.name, "ev": "AUTH", "mech": "CRAM-MD5", "user": user.decode(), "ok": ok})
        return AuthResult(success=ok, handled=False, auth_data=LoginPassword(user, b""))


def make_authenticator(name):
    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = auth_data.login == USER and auth_data.password == PASSWORD
        emit({"srv": name, "ev": "AUTH", "mech": mechanism,
              "user": auth_data.login.decode(errors="replace"), "ok": ok})
        return AuthResult(success=ok, handled=False)
    return authenticator


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


CONFIGS = {
    "all": dict(auth_required=True, exclude=[]),
    "plain": dict(auth_required=True, exclude=["CRAM-MD5"]),
    "login": dict(auth_required=True, exclude=["CRAM-MD5", "PLAIN"]),
    "open": dict(auth_required=False, exclude=[]),
    "helo": dict(auth_required=False, exclude=[], refuse_ehlo=True),
}


def main():
    controllers = []
    ports = []
    for name, cfg in CONFIGS.items():
        port = free_port()
        controller = Controller(
            Handler(name, cfg.get("refuse_ehlo", False)), hostname="127.0.0.1", port=port,
            server_hostname="peer.test", auth_require_tls=False,
            auth_required=cfg["auth_required"], auth_exclude_mechanism=cfg["exclude"],
            authenticator=make_authenticator(name))
        controller.start()
        controllers.append(controller)
        ports.append(f"{name}={port}")
    emit_line = "READY " + " ".join(ports)
    with _lock:
        sys.stdout.write(emit_line + "\n")
        sys.stdout.flush()
    try:
        sys.stdin.read()
    finally:
        for controller in controllers:
            controller.stop()


if __name__ == "__main__":
    main()
