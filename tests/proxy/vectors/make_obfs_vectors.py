#!/usr/bin/env python3
"""Known answers for the obfs plug-ins, worked out from their wire layouts alone.

Randomness and time are fixed the way the tests fix them:
  - random bytes come from a byte counter (start value per case, +1 per byte, wrapping);
  - each RandomInRange(n) answer is the next value of a per-case list;
  - the UNIX time is a constant.
Run it from this folder; it writes obfs_plugin_vectors.h beside itself.
"""
import hashlib
import hmac
import os
import zlib

USER_AGENTS = [
    "Mozilla/5.0 (Windows NT 6.3; WOW64; rv:40.0) Gecko/20100101 Firefox/40.0",
    "Mozilla/5.0 (Windows NT 6.3; WOW64; rv:40.0) Gecko/20100101 Firefox/44.0",
    "Mozilla/5.0 (Windows NT 6.1) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/41.0.2228.0 Safari/537.36",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/535.11 (KHTML, like Gecko) Ubuntu/11.10 Chromium/27.0.1453.93 Chrome/27.0.1453.93 Safari/537.36",
    "Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:35.0) Gecko/20100101 Firefox/35.0",
    "Mozilla/5.0 (compatible; WOW64; MSIE 10.0; Windows NT 6.2)",
    "Mozilla/5.0 (Windows; U; Windows NT 6.1; en-US) AppleWebKit/533.20.25 (KHTML, like Gecko) Version/5.0.4 Safari/533.20.27",
    "Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 6.3; Trident/7.0; .NET4.0E; .NET4.0C)",
    "Mozilla/5.0 (Windows NT 6.3; Trident/7.0; rv:11.0) like Gecko",
    "Mozilla/5.0 (Linux; Android 4.4; Nexus 5 Build/BuildID) AppleWebKit/537.36 (KHTML, like Gecko) Version/4.0 Chrome/30.0.0.0 Mobile Safari/537.36",
    "Mozilla/5.0 (iPad; CPU OS 5_0 like Mac OS X) AppleWebKit/534.46 (KHTML, like Gecko) Version/5.1 Mobile/9A334 Safari/7534.48.3",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 5_0 like Mac OS X) AppleWebKit/534.46 (KHTML, like Gecko) Version/5.1 Mobile/9A334 Safari/7534.48.3",
]
BOUNDARY_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"


class Fixed:
    def __init__(self, first_byte, draws, now=0x5F5E1000):
        self.byte = first_byte
        self.draws = list(draws)
        self.index = 0
        self.now = now

    def random_bytes(self, n):
        out = bytes((self.byte + i) & 0xFF for i in range(n))
        self.byte = (self.byte + n) & 0xFF
        return out

    def in_range(self, n):
        value = self.draws[self.index % len(self.draws)]
        self.index += 1
        assert 0 <= value <= n
        return value


def be16(v):
    return bytes([(v >> 8) & 0xFF, v & 0xFF])


# ---- http_simple / http_post ----

def http_request(name, host, port, parameter, iv_len, head_len, piece, hooks, ua_index):
    post = name == "http_post"
    n = min(len(piece), iv_len + head_len)
    path = "".join("%%%02x" % b for b in piece[:n])
    text = parameter or host or "www.bing.com"
    parts = text.split("#")
    host_list, block = text, ""
    if len(parts) > 1:
        host_list = parts[0]
        block = parts[1].strip(" ").replace("\\r", "").replace("\\n", "\r\n")
        block = "\r\n".join(line for line in block.split("\r\n") if line)
    hosts = [h.strip(" ") for h in host_list.split(",") if h.strip(" ")]
    if len(hosts) > 1:
        chosen = hosts[hooks.in_range(len(hosts)) % len(hosts)]
    elif hosts:
        chosen = hosts[0]
    else:
        chosen = host.strip(" ")
    host_header = chosen if port == 80 else "%s:%d" % (chosen, port)
    content_type = ""
    if post:
        boundary = "".join(BOUNDARY_CHARS[hooks.in_range(61) % 62] for _ in range(32))
        content_type = "Content-Type: multipart/form-data; boundary=%s\r\n" % boundary
    method = "POST" if post else "GET"
    if block:
        head = "%s /%s HTTP/1.1\r\nHost: %s\r\n%s%s\r\n\r\n" % (
            method, path, host_header, content_type, block)
    else:
        head = ("%s /%s HTTP/1.1\r\nHost: %s\r\nUser-Agent: %s\r\n"
                "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
                "Accept-Language: en-US,en;q=0.8\r\nAccept-Encoding: gzip, deflate\r\nDNT: 1\r\n"
                "%sConnection: keep-alive\r\n\r\n") % (
            method, path, host_header, USER_AGENTS[ua_index], content_type)
    return head.encode() + piece[n:]


# ---- random_head ----

def random_head_header(hooks):
    r = hooks.in_range(96) % 96
    body = hooks.random_bytes(r + 4)
    crc = zlib.crc32(body) & 0xFFFFFFFF
    return body + (0xFFFFFFFF - crc).to_bytes(4, "little")


# ---- tls1.2_ticket_auth ----

def tag(key, client_id, data):
    """data with its last 10 bytes replaced by the tag of the rest."""
    digest = hmac.new(key + client_id, data[:-10], hashlib.sha1).digest()
    return data[:-10] + digest[:10]


def client_hello(key, client_id, server_name, hooks):
    random = hooks.now.to_bytes(4, "big") + hooks.random_bytes(18) + bytes(10)
    random = tag(key, client_id, random)
    name = server_name.encode()
    n = len(name)
    t = hooks.in_range(196) % 196 + 64
    ticket = hooks.random_bytes(t)
    tail = bytes([
        0x00, 0x0d, 0x00, 0x16, 0x00, 0x14, 0x06, 0x01, 0x06, 0x03, 0x05, 0x01, 0x05, 0x03,
        0x04, 0x01, 0x04, 0x03, 0x03, 0x01, 0x03, 0x03, 0x02, 0x01, 0x02, 0x03, 0x00, 0x05,
        0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x00, 0x00, 0x75, 0x50, 0x00,
        0x00, 0x00, 0x0b, 0x00, 0x02, 0x01, 0x00, 0x00, 0x0a, 0x00, 0x06, 0x00, 0x04, 0x00,
        0x17, 0x00, 0x18, 0x00, 0x15, 0x00, 0x66]) + bytes(102)
    assert len(tail) == 165
    ext = bytes([0xff, 0x01, 0x00, 0x01, 0x00])
    ext += b"\x00\x00" + be16(n + 5) + be16(n + 3) + b"\x00" + be16(n) + name
    ext += bytes([0x00, 0x17, 0x00, 0x00])
    ext += b"\x00\x23" + be16(t) + ticket
    ext += tail
    assert len(ext) == n + t + 187
    suites = bytes([
        0x00, 0x1c, 0xc0, 0x2b, 0xc0, 0x2f, 0xcc, 0xa9, 0xcc, 0xa8, 0xcc, 0x14, 0xcc, 0x13,
        0xc0, 0x0a, 0xc0, 0x14, 0xc0, 0x09, 0xc0, 0x13, 0x00, 0x9c, 0x00, 0x35, 0x00, 0x2f,
        0x00, 0x0a, 0x01, 0x00])
    body = b"\x03\x03" + random + b"\x20" + client_id + suites + be16(len(ext)) + ext
    handshake = b"\x01\x00" + be16(len(body)) + body
    return b"\x16\x03\x01" + be16(len(handshake)) + handshake


def finished(key, client_id, hooks):
    msg = bytes([0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20])
    msg += hooks.random_bytes(22) + bytes(10)
    return tag(key, client_id, msg)


def app_record(payload):
    return b"\x17\x03\x03" + be16(len(payload)) + payload


def data_phase(payload, count, hooks):
    out, pos = b"", 0
    while count <= 4 and len(payload) - pos > 256:
        size = min(hooks.in_range(512) % 512 + 64, len(payload) - pos)
        out += app_record(payload[pos:pos + size]); pos += size; count += 1
    while len(payload) - pos > 2048:
        size = min(hooks.in_range(4096) % 4096 + 100, len(payload) - pos)
        out += app_record(payload[pos:pos + size]); pos += size; count += 1
    if pos < len(payload):
        out += app_record(payload[pos:]); count += 1
    return out, count


def server_flight(key, client_id, random22, session_id, finished22):
    """A server's first flight: server hello, cipher change, finished."""
    random = tag(key, client_id, random22 + bytes(10))
    hello_body = b"\x03\x03" + random + b"\x20" + session_id + b"\xc0\x2f\x00"
    hello_body += be16(9) + bytes([0xff, 0x01, 0x00, 0x01, 0x00, 0x00, 0x17, 0x00, 0x00])
    hello = b"\x02\x00" + be16(len(hello_body)) + hello_body
    flight = b"\x16\x03\x03" + be16(len(hello)) + hello
    flight += bytes([0x14, 0x03, 0x03, 0x00, 0x01, 0x01])
    flight += bytes([0x16, 0x03, 0x03, 0x00, 0x20]) + finished22 + bytes(10)
    return tag(key, client_id, flight)


def hexs(data):
    return data.hex()


def cpp_string(name, data):
    h = hexs(data)
    lines = [h[i:i + 96] for i in range(0, len(h), 96)] or [""]
    body = "\n".join('    "%s"' % line for line in lines)
    return "inline const char* const %s =\n%s;\n" % (name, body)


def main():
    out = []

    # http_simple, IV length 16, head length 30, a 100-byte first piece, port 8388.
    piece = bytes(range(100))
    hooks = Fixed(0, [7])
    ua = hooks.in_range(12) % 12
    out.append(cpp_string("kHttpSimpleRequest",
                          http_request("http_simple", "node.example", 8388, "", 16, 30, piece,
                                       hooks, ua)))

    # http_post, two hosts and a custom block with a trailing line break, port 80, a first
    # piece shorter than IV + head.
    draws = [3, 1] + [(i * 7) % 62 for i in range(32)]
    hooks = Fixed(0, draws)
    ua = hooks.in_range(12) % 12
    piece = bytes(range(0xA0, 0xA0 + 20))
    out.append(cpp_string("kHttpPostRequest",
                          http_request("http_post", "10.1.2.3", 80,
                                       " a.example , b.example #  X-One: 1\\r\\nX-Two: 2\\n ",
                                       16, 30, piece, hooks, ua)))

    # random_head: construction draws the user-agent index, then r = 20.
    hooks = Fixed(0x10, [5, 20])
    hooks.in_range(12)
    out.append(cpp_string("kRandomHeadHeader", random_head_header(hooks)))

    # tls1.2_ticket_auth with a 16-byte key and the node host as server name.
    key = bytes(range(0xA0, 0xB0))
    hooks = Fixed(0x00, [100, 512, 17, 300, 0, 511, 4096, 1000, 4000])
    client_id = hooks.random_bytes(32)
    out.append(cpp_string("kTlsClientHello", client_hello(key, client_id, "cdn.example", hooks)))
    kept = b"first piece"
    fin = finished(key, client_id, hooks)
    out.append(cpp_string("kTlsFinishedAndKept", fin + app_record(kept)))
    payload = bytes((i * 13) & 0xFF for i in range(6000))
    records, count = data_phase(payload, 0, hooks)
    out.append(cpp_string("kTlsDataPhase6000", records))
    out.append("inline constexpr int kTlsDataPhase6000Records = %d;\n" % count)

    # The empty server name of an address-like name, and a name picked from the parameter.
    hooks = Fixed(0x40, [0, 1])
    cid = hooks.random_bytes(32)
    out.append(cpp_string("kTlsHelloEmptyName", client_hello(key, cid, "", hooks)))
    hooks = Fixed(0x40, [2, 0])
    cid = hooks.random_bytes(32)
    names = ["one.example", "two.example", "three.example"]
    name = names[hooks.in_range(3) % 3]
    out.append(cpp_string("kTlsHelloPickedName", client_hello(key, cid, name, hooks)))

    # A server flight for the first tls case's client id, followed by one data record.
    server_random = bytes((0x30 + i) & 0xFF for i in range(22))
    session_id = client_id
    fin22 = bytes((0x70 + i) & 0xFF for i in range(22))
    flight = server_flight(key, client_id, server_random, session_id, fin22)
    out.append(cpp_string("kTlsServerFlight", flight))
    out.append(cpp_string("kTlsServerRecord", app_record(b"server says hi")))

    header = (
        "// Generated by make_obfs_vectors.py from the wire layouts; do not edit.\n"
        "#pragma once\n\n" + "\n".join(out))
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "obfs_plugin_vectors.h")
    with open(path, "w") as f:
        f.write(header)


if __name__ == "__main__":
    main()
