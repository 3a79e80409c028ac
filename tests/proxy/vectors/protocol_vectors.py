#!/usr/bin/env python3
"""Known-answer vectors for the ShadowsocksR auth protocols, written from their wire layouts.

Models the client (what it must send with the injected randomness, clock and ids) and a server
(packets and datagrams the client must decode), using only the Python standard library plus a
small AES-128 and RC4 of its own, so nothing here shares code with the C++ under test.

    python3 tests/proxy/vectors/protocol_vectors.py > tests/proxy/protocol_vectors.h
"""

import base64
import bisect
import hashlib
import hmac
import struct
import sys
import zlib

# ---- The injected sources (the C++ test installs the same) ----

RANDOM_IN_RANGE_SCRIPT = [700, 100, 300, 1000, 5, 511, 90]
UNIX_TIME = 0x5F5E1000
CLIENT_ID = bytes([0x11, 0x22, 0x33, 0x44])
CONNECTION_ID_BEFORE = 0x00102030  # the header takes the incremented value
IV = bytes(0xA0 + i for i in range(16))
KEY = bytes(0x40 + i for i in range(32))
MASK64 = (1 << 64) - 1


class XorShift128Plus:
    def __init__(self, s0=0, s1=0):
        self.s0, self.s1 = s0, s1

    def next(self):
        x, y = self.s0, self.s1
        self.s0 = y
        x ^= (x << 23) & MASK64
        x ^= y ^ (x >> 17) ^ (y >> 26)
        self.s1 = x
        return (x + y) & MASK64

    def init_from_bin(self, b):
        b = b + b"\0" * 16
        self.s0 = struct.unpack("<Q", b[:8])[0]
        self.s1 = struct.unpack("<Q", b[8:16])[0]

    def init_from_bin_len(self, b, length):
        b = struct.pack("<H", length & 0xFFFF) + b[2:16]
        self.init_from_bin(b)
        for _ in range(4):
            self.next()


class Sources:
    def __init__(self):
        self.counter = 0
        self.script_at = 0
        self.xorshift = XorShift128Plus(0x10000000, 0xFFFFFFFF)

    def random_bytes(self, n):
        out = bytes(((self.counter + i) * 29 + 7) & 0xFF for i in range(n))
        self.counter += n
        return out

    def random_in_range(self, n):
        value = RANDOM_IN_RANGE_SCRIPT[self.script_at % len(RANDOM_IN_RANGE_SCRIPT)] % (n + 1)
        self.script_at += 1
        return value

    def xorshift_next(self):
        return self.xorshift.next()


def pattern(length, seed):
    return bytes((i * 131 + seed + (i >> 8)) & 0xFF for i in range(length))


# ---- AES-128 (encryption of one block) and RC4 ----

def _xtime(a):
    a <<= 1
    return (a ^ 0x11B) if a & 0x100 else a


def _sbox():
    box = [0] * 256
    p = q = 1
    while True:
        p = p ^ ((p << 1) & 0xFF) ^ (0x1B if p & 0x80 else 0)
        q ^= (q << 1) & 0xFF
        q ^= (q << 2) & 0xFF
        q ^= (q << 4) & 0xFF
        if q & 0x80:
            q ^= 0x09
        rot = lambda v, s: ((v << s) | (v >> (8 - s))) & 0xFF
        box[p] = q ^ rot(q, 1) ^ rot(q, 2) ^ rot(q, 3) ^ rot(q, 4) ^ 0x63
        if p == 1:
            break
    box[0] = 0x63
    return box


SBOX = _sbox()


def aes128_encrypt_block(key, block):
    words = [list(key[i:i + 4]) for i in range(0, 16, 4)]
    rcon = 1
    for i in range(4, 44):
        t = list(words[i - 1])
        if i % 4 == 0:
            t = t[1:] + t[:1]
            t = [SBOX[b] for b in t]
            t[0] ^= rcon
            rcon = _xtime(rcon) & 0xFF
        words.append([words[i - 4][j] ^ t[j] for j in range(4)])
    state = [b ^ k for b, k in zip(block, sum(words[0:4], []))]
    for rnd in range(1, 11):
        state = [SBOX[b] for b in state]
        state = [state[(c * 4 + r + r * 4) % 16] for c in range(4) for r in range(4)]
        if rnd != 10:
            mixed = []
            for c in range(4):
                a = state[c * 4:c * 4 + 4]
                t = a[0] ^ a[1] ^ a[2] ^ a[3]
                mixed += [a[r] ^ t ^ (_xtime(a[r] ^ a[(r + 1) % 4]) & 0xFF) for r in range(4)]
            state = mixed
        state = [b ^ k for b, k in zip(state, sum(words[rnd * 4:rnd * 4 + 4], []))]
    return bytes(state)


assert aes128_encrypt_block(bytes(range(16)), bytes.fromhex("00112233445566778899aabbccddeeff")) \
    == bytes.fromhex("69c4e0d86a7b0430d8cdb78070b4c55a")


class RC4:
    def __init__(self, key):
        s = list(range(256))
        j = 0
        for i in range(256):
            j = (j + s[i] + key[i % len(key)]) & 0xFF
            s[i], s[j] = s[j], s[i]
        self.s, self.i, self.j = s, 0, 0

    def process(self, data):
        out = bytearray()
        s = self.s
        for b in data:
            self.i = (self.i + 1) & 0xFF
            self.j = (self.j + s[self.i]) & 0xFF
            s[self.i], s[self.j] = s[self.j], s[self.i]
            out.append(b ^ s[(s[self.i] + s[self.j]) & 0xFF])
        return bytes(out)


assert RC4(b"Key").process(b"Plaintext") == bytes.fromhex("bbf316e8d940af0ad3")


def hmac_md5(key, data):
    return hmac.new(key, data, hashlib.md5).digest()


def head_size(data):
    if len(data) < 2:
        return 30
    kind = data[0] & 7
    if kind == 1:
        return 7
    if kind in (2, 3):
        return data[1] + 4
    if kind == 4:
        return 19
    return 30


def parse_user(parameter, sources):
    """(uid bytes, key text or None)"""
    if parameter and ":" in parameter:
        uid_text, key_text = parameter.split(":", 1)
        return struct.pack("<i", int(uid_text[:15] or "0")), key_text[:127].encode()
    return sources.random_bytes(4), None


# ---- auth_sha1_v4 ----

def sha1v4_area_be(area):
    a = bytearray(area)
    if len(a) < 128:
        a[0] = len(a)
    else:
        a[0] = 0xFF
        a[1:3] = struct.pack(">H", len(a))
    return bytes(a)


class Sha1V4Client:
    def __init__(self, sources):
        self.src = sources
        self.header_sent = False

    def auth_packet(self, data):
        n = len(data)
        p = self.src.random_in_range(1024) % 1024 if n <= 400 else self.src.random_in_range(128) % 128
        size = p + n + 29
        size_be = struct.pack(">H", size)
        crc = zlib.crc32(size_be + b"auth_sha1_v4" + KEY) & 0xFFFFFFFF
        area = sha1v4_area_be(self.src.random_bytes(p + 1))
        body = size_be + struct.pack("<I", crc) + area + struct.pack("<I", UNIX_TIME) + CLIENT_ID \
            + struct.pack("<I", CONNECTION_ID_BEFORE + 1) + data
        return body + hmac.new(IV + KEY, body, hashlib.sha1).digest()[:10]

    def data_packet(self, data):
        n = len(data)
        if n > 1300:
            p = 0
        elif n <= 400:
            p = self.src.random_in_range(512) % 512
        else:
            p = self.src.random_in_range(256) % 256
        return sha1v4_server_packet(data, p + 1)

    def send(self, piece):
        out, pos = b"", 0
        if piece and not self.header_sent:
            h = min(head_size(piece), len(piece))
            out += self.auth_packet(piece[:h])
            self.header_sent = True
            pos = h
        while len(piece) - pos > 2000:
            out += self.data_packet(piece[pos:pos + 2000])
            pos += 2000
        if len(piece) - pos > 0:
            out += self.data_packet(piece[pos:])
        return out


def sha1v4_server_packet(data, area_length, filler=0):
    size = area_length + len(data) + 8
    size_be = struct.pack(">H", size)
    head = size_be + struct.pack("<H", zlib.crc32(size_be) & 0xFFFF)
    body = head + sha1v4_area_be(bytes([filler]) * area_length) + data
    return body + struct.pack("<I", zlib.adler32(body) & 0xFFFFFFFF)


# ---- auth_aes128 ----

class Aes128Client:
    def __init__(self, sources, name, parameter):
        self.src = sources
        self.name = name
        self.parameter = parameter
        self.digest = hashlib.sha1 if name == "auth_aes128_sha1" else hashlib.md5
        self.user_key = None
        self.user_id = None
        self.header_sent = False
        self.pack_id = 1

    def mac(self, key, data):
        return hmac.new(key, data, self.digest).digest()

    def establish(self):
        if self.user_key is None:
            self.user_id, text = parse_user(self.parameter, self.src)
            self.user_key = self.digest(text).digest() if text is not None else KEY

    def auth_packet(self, data):
        self.establish()
        n = len(data)
        r = self.src.xorshift_next() & (0x1FF if n > 400 else 0x3FF)
        size = r + n + 35
        block = struct.pack("<I", UNIX_TIME) + CLIENT_ID + struct.pack("<I", CONNECTION_ID_BEFORE + 1) \
            + struct.pack("<HH", size, r)
        aes_key = hashlib.md5(base64.b64encode(self.user_key) + self.name.encode()).digest()
        check = self.user_id + aes128_encrypt_block(aes_key, block)
        check += self.mac(IV + KEY, check)[:4]
        first = self.src.random_bytes(1)
        body = first + self.mac(IV + KEY, first)[:6] + check + self.src.random_bytes(r) + data
        return body + self.mac(self.user_key, body)[:4]

    def data_packet(self, data, piece_length):
        n = len(data)
        q = 0
        if n <= 1300 and piece_length < 65507:
            nxt = self.src.xorshift_next()
            q = nxt & (0x7F if n > 1100 else 0xFF if n > 900 else 0x1FF if n > 400 else 0x3FF)
        packet = aes128_packet(self.mac, self.user_key, self.pack_id, data,
                               self.src.random_bytes(q + 1))
        self.pack_id += 1
        return packet

    def send(self, piece):
        out, pos = b"", 0
        if piece and not self.header_sent:
            h = min(len(piece), 1200)
            out += self.auth_packet(piece[:h])
            self.header_sent = True
            pos = h
        while len(piece) - pos > 2000:
            out += self.data_packet(piece[pos:pos + 2000], len(piece))
            pos += 2000
        if len(piece) - pos > 0:
            out += self.data_packet(piece[pos:], len(piece))
        return out

    def udp_send(self, data):
        self.establish()
        out = data + self.user_id
        return out + self.mac(self.user_key, out)[:4]


def aes128_packet(mac, user_key, pack_id, data, area_bytes):
    """A data packet of auth_aes128 in either direction, with the given padding area bytes."""
    area = bytearray(area_bytes)
    if len(area) < 128:
        area[0] = len(area)
    else:
        area[0] = 0xFF
        area[1:3] = struct.pack("<H", len(area))
    size = len(area) + len(data) + 8
    mac_key = user_key + struct.pack("<I", pack_id)
    size_le = struct.pack("<H", size)
    body = size_le + mac(mac_key, size_le)[:2] + bytes(area) + data
    return body + mac(mac_key, body)[:4]


# ---- auth_chain ----

def rand_len_tail(n, rnd):
    nxt = rnd.next()
    if n > 1300:
        return nxt % 31
    if n > 900:
        return nxt % 127
    if n > 400:
        return nxt % 521
    return nxt % 1021


def start_pos(rand_len, rnd):
    return rnd.next() % 8589934609 % rand_len if rand_len > 0 else 0


class ChainRules:
    """Padding lengths: auth_chain_a, or auth_chain_b with its size lists."""

    def __init__(self, name, overhead):
        self.b = name == "auth_chain_b"
        self.overhead = overhead
        if self.b:
            rnd = XorShift128Plus()
            rnd.init_from_bin(KEY[:16])
            self.list1 = sorted(rnd.next() % 2340 % 2040 % 1440 for _ in range(rnd.next() % 8 + 4))
            self.list2 = sorted(rnd.next() % 2340 % 2040 % 1440 for _ in range(rnd.next() % 16 + 8))

    def rand_len(self, n, last_hash, rnd):
        if not self.b:
            if n > 1440:
                return 0
            rnd.init_from_bin_len(last_hash, n)
            return rand_len_tail(n, rnd)
        if n >= 1440:
            return 0
        rnd.init_from_bin_len(last_hash, n)
        t = n + self.overhead
        pos = bisect.bisect_left(self.list1, t)
        final = pos + rnd.next() % len(self.list1)
        if final < len(self.list1):
            return self.list1[final] - t
        pos = bisect.bisect_left(self.list2, t)
        final = pos + rnd.next() % len(self.list2)
        if final < len(self.list2):
            return self.list2[final] - t
        if final < pos + len(self.list2) - 1:
            return 0
        return rand_len_tail(n, rnd)


def chain_packet(rules, rc4, user_key, pack_id, last_hash, rnd, data, random_bytes):
    """One packet of auth_chain in either direction; returns (packet, its full HMAC)."""
    n = len(data)
    r = rules.rand_len(n, last_hash, rnd)
    enc = rc4.process(data)
    if n == 0 or r == 0:
        body = enc + random_bytes(r)
    else:
        s = start_pos(r, rnd)
        pad = random_bytes(r)
        body = pad[:s] + enc + pad[s:]
    head = struct.pack("<H", n ^ struct.unpack("<H", last_hash[14:16])[0])
    packet = head + body
    digest = hmac_md5(user_key + struct.pack("<I", pack_id), packet)
    return packet + digest[:2], digest


def b64(data):
    return base64.b64encode(data)


class ChainClient:
    def __init__(self, sources, name, parameter, overhead):
        self.src = sources
        self.name = name
        self.parameter = parameter
        self.rules = ChainRules(name, overhead)
        self.overhead = overhead
        self.tcp_mss = 1452
        self.user_key = None
        self.user_id = None
        self.header_sent = False
        self.pack_id = 1
        self.random = XorShift128Plus()
        self.last_client_hash = bytes(16)
        self.last_server_hash = bytes(16)

    def establish(self):
        if self.user_key is None:
            self.user_id, text = parse_user(self.parameter, self.src)
            self.user_key = text if text is not None else KEY

    def auth_header(self):
        self.establish()
        check = self.src.random_bytes(4)
        self.last_client_hash = hmac_md5(IV + KEY, check)
        uid = struct.pack("<I", struct.unpack("<I", self.user_id)[0]
                          ^ struct.unpack("<I", self.last_client_hash[8:12])[0])
        block = struct.pack("<I", UNIX_TIME) + CLIENT_ID + struct.pack("<I", CONNECTION_ID_BEFORE + 1) \
            + struct.pack("<H", self.overhead) + b"\0\0"
        aes_key = hashlib.md5(b64(self.user_key) + self.name.encode()).digest()
        sealed = uid + aes128_encrypt_block(aes_key, block)
        self.last_server_hash = hmac_md5(self.user_key, sealed)
        connection_key = hashlib.md5(b64(self.user_key) + b64(self.last_client_hash)).digest()
        self.send_rc4 = RC4(connection_key)
        self.connection_key = connection_key
        return check + self.last_client_hash[:8] + sealed + self.last_server_hash[:4]

    def data_packet(self, data):
        packet, self.last_client_hash = chain_packet(
            self.rules, self.send_rc4, self.user_key, self.pack_id, self.last_client_hash,
            self.random, data, self.src.random_bytes)
        self.pack_id += 1
        return packet

    def send(self, piece):
        out, pos = b"", 0
        if piece and not self.header_sent:
            h = min(len(piece), 1200)
            out += self.auth_header() + self.data_packet(piece[:h])
            self.header_sent = True
            pos = h
        unit = max(self.tcp_mss - self.overhead, 256)
        while len(piece) - pos > unit:
            out += self.data_packet(piece[pos:pos + unit])
            pos += unit
        if len(piece) - pos > 0:
            out += self.data_packet(piece[pos:])
        return out

    def udp_send(self, data):
        self.establish()
        auth = self.src.random_bytes(3)
        h = hmac_md5(KEY, auth)
        rnd = XorShift128Plus()
        rnd.init_from_bin(h)
        r = rnd.next() % 127
        enc = RC4(hashlib.md5(b64(self.user_key) + b64(h)).digest()).process(data)
        uid = struct.pack("<I", struct.unpack("<I", self.user_id)[0] ^ struct.unpack("<I", h[:4])[0])
        out = enc + self.src.random_bytes(r) + auth + uid
        return out + hmac_md5(self.user_key, out)[:1]


class ChainServer:
    """The server's sending side for one client, from the client's header state."""

    def __init__(self, client):
        self.client = client
        self.rc4 = RC4(client.connection_key)
        self.last_hash = client.last_server_hash
        self.pack_id = 1
        self.random = XorShift128Plus()
        self.filler = 0

    def filler_bytes(self, n):
        out = bytes((self.filler + i * 7 + 3) & 0xFF for i in range(n))
        self.filler += n
        return out

    def packet(self, data, mss=None):
        if self.pack_id == 1:
            data = struct.pack("<H", mss) + data
        packet, self.last_hash = chain_packet(
            self.client.rules, self.rc4, self.client.user_key, self.pack_id, self.last_hash,
            self.random, data, self.filler_bytes)
        self.pack_id += 1
        return packet

    def datagram(self, data, auth7):
        h = hmac_md5(KEY, auth7)
        rnd = XorShift128Plus()
        rnd.init_from_bin(h)
        r = rnd.next() % 127
        enc = RC4(hashlib.md5(b64(self.client.user_key) + b64(h)).digest()).process(data)
        out = enc + self.filler_bytes(r) + auth7
        return out + hmac_md5(self.client.user_key, out)[:1]


# ---- Output ----

def step(op, prefix, length, seed, wire, mss=0):
    return (op, prefix.hex(), length, seed, wire.hex(), mss)


def sha1v4_case():
    src = Sources()
    c = Sha1V4Client(src)
    prefix = bytes.fromhex("017f0000011f90")
    steps = [
        step("tcp_send", prefix, 4500, 1, c.send(prefix + pattern(4500, 1))),
        step("tcp_send", b"", 1400, 2, c.send(pattern(1400, 2))),
        step("tcp_send", b"", 300, 3, c.send(pattern(300, 3))),
        step("tcp_send", b"", 0, 0, c.send(b"")),
    ]
    # Server packets: a short padding area, and one of 300 bytes announced big-endian.
    wire = sha1v4_server_packet(pattern(700, 4), 5, 0x33) + sha1v4_server_packet(pattern(50, 5), 300, 0x44)
    steps.append(step("tcp_recv", pattern(700, 4), 50, 5, wire))
    return ("auth_sha1_v4", "auth_sha1_v4", "", 9, steps)


def aes128_case(name, parameter):
    src = Sources()
    c = Aes128Client(src, name, parameter)
    steps = [
        step("tcp_send", b"", 3000, 6, c.send(pattern(3000, 6))),
        step("tcp_send", b"", 1000, 7, c.send(pattern(1000, 7))),
        step("tcp_send", b"", 50, 8, c.send(pattern(50, 8))),
        step("udp_send", b"", 100, 9, c.udp_send(pattern(100, 9))),
    ]
    wire = aes128_packet(c.mac, c.user_key, 1, pattern(600, 10), bytes([0x55]) * 9) \
        + aes128_packet(c.mac, c.user_key, 2, pattern(40, 11), bytes([0x66]) * 400)
    steps.append(step("tcp_recv", pattern(600, 10), 40, 11, wire))
    reply = pattern(120, 12)
    steps.append(step("udp_recv", b"", 120, 12, reply + c.mac(KEY, reply)[:4]))
    return (name, name, parameter, 9, steps)


def chain_case(name, parameter, overhead):
    src = Sources()
    c = ChainClient(src, name, parameter, overhead)
    steps = [step("tcp_send", b"", 1500, 13, c.send(pattern(1500, 13)))]
    server = ChainServer(c)
    wire = server.packet(pattern(500, 14), mss=1000) + server.packet(pattern(30, 15))
    steps.append(step("tcp_recv", pattern(500, 14), 30, 15, wire, 1000))
    c.tcp_mss = 1000
    steps.append(step("tcp_send", b"", 2000, 16, c.send(pattern(2000, 16))))
    steps.append(step("tcp_send", b"", 0, 0, c.send(b"")))
    steps.append(step("udp_send", b"", 64, 17, c.udp_send(pattern(64, 17))))
    steps.append(step("udp_recv", b"", 80, 18, server.datagram(pattern(80, 18), bytes(range(7)))))
    return (name, name, parameter, overhead, steps)


def rand_len_table():
    """GetRandLen of both variants over a fixed hash, key and overhead 9."""
    last_hash = bytes((0x31 * i + 0x0F) & 0xFF for i in range(16))
    rows = []
    for name in ("auth_chain_a", "auth_chain_b"):
        rules = ChainRules(name, 9)
        for n in (0, 1, 100, 400, 401, 900, 901, 1300, 1301, 1400, 1439, 1440, 1441, 3000):
            rows.append((name, n, rules.rand_len(n, last_hash, XorShift128Plus())))
    return last_hash, rows


def main():
    out = sys.stdout
    out.write("// Generated by tests/proxy/vectors/protocol_vectors.py from the wire layouts; do not edit.\n")
    out.write("#pragma once\n\nnamespace protocol_vectors {\n\n")
    out.write("struct Step {\n    const char* op;\n    const char* prefixHex;\n    int patternLength;\n"
              "    int patternSeed;\n    const char* wireHex;\n    int tcpMssAfter;\n};\n\n")
    out.write("struct Case {\n    const char* title;\n    const char* protocol;\n    const char* parameter;\n"
              "    int overhead;\n    const Step* steps;\n    int stepCount;\n};\n\n")
    cases = [sha1v4_case(), aes128_case("auth_aes128_md5", ""),
             aes128_case("auth_aes128_sha1", "1234:secret key"),
             chain_case("auth_chain_a", "", 4),
             chain_case("auth_chain_b", "77:" + "k" * 40, 9)]
    for index, (title, protocol, parameter, overhead, steps) in enumerate(cases):
        out.write("inline const Step kSteps%d[] = {\n" % index)
        for op, prefix, length, seed, wire, mss in steps:
            out.write('    {"%s", "%s", %d, %d,\n     "' % (op, prefix, length, seed))
            for i in range(0, len(wire), 96):
                if i:
                    out.write('\n     "')
                out.write(wire[i:i + 96] + '"')
            if not wire:
                out.write('"')
            out.write(",\n     %d},\n" % mss)
        out.write("};\n\n")
    out.write("inline const Case kCases[] = {\n")
    for index, (title, protocol, parameter, overhead, steps) in enumerate(cases):
        out.write('    {"%s", "%s", "%s", %d, kSteps%d, %d},\n'
                  % (title, protocol, parameter, overhead, index, len(steps)))
    out.write("};\n\n")
    rules = ChainRules("auth_chain_b", 9)
    out.write("// The size lists of auth_chain_b for the vector key.\n")
    out.write("inline const unsigned kChainBFirstSizes[] = {%s};\n" % ", ".join(map(str, rules.list1)))
    out.write("inline const unsigned kChainBSecondSizes[] = {%s};\n\n" % ", ".join(map(str, rules.list2)))
    last_hash, rows = rand_len_table()
    out.write('inline const char kRandLenHashHex[] = "%s";\n' % last_hash.hex())
    out.write("struct RandLenRow {\n    const char* protocol;\n    int length;\n    int padding;\n};\n")
    out.write("inline const RandLenRow kRandLen[] = {\n")
    for name, n, r in rows:
        out.write('    {"%s", %d, %d},\n' % (name, n, r))
    out.write("};\n\n}  // namespace protocol_vectors\n")


if __name__ == "__main__":
    main()
