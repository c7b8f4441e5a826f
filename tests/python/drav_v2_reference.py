"""An independent model of the package byte format, written from its byte tables with
`struct` and plain integer arithmetic, and a client for the C++ exchange driver.

The Python tests compare every byte and every message the native library produces with
what this module computes on its own."""

import os
import pathlib
import struct
import subprocess

CODECS = ("D2", "B3", "S34")
MAGIC = b"QDRV2PKG"


def ceil_div(a, b):
    return -(-a // b)


class FormatError(Exception):
    """A rule violation, carrying the library's message text."""


def codec_error(text):
    return FormatError("DRAV V2 codec error: " + text)


# ---- plane codecs ----

def d2_pack(trits):
    out = bytearray([0x55] * ceil_div(len(trits), 4))
    for i, t in enumerate(trits):
        shift = 2 * (i % 4)
        out[i // 4] = (out[i // 4] & ~(3 << shift)) | ((t + 1) << shift)
    return bytes(out)


def b3_pack(trits):
    out = bytearray()
    for k in range(ceil_div(len(trits), 5)):
        value = 0
        for j in range(5):
            i = 5 * k + j
            value += ((trits[i] + 1) if i < len(trits) else 1) * 3 ** j
        out.append(value)
    return bytes(out)


def s34_pack(trits):
    n = len(trits)
    for g in range(n // 4):
        zeros = trits[4 * g:4 * g + 4].count(0)
        if zeros != 1:
            raise FormatError(f"S34 group {g} has {zeros} zeros in 4 logical trits")
    physical = list(trits)
    if n % 4:
        tail = trits[n - n % 4:]
        zeros = tail.count(0)
        if zeros > 1:
            raise FormatError(f"S34 group {n // 4} has {zeros} zeros in {n % 4} logical trits")
        pad = 4 - n % 4
        physical += ([0] + [-1] * (pad - 1)) if zeros == 0 else [-1] * pad
    groups = len(physical) // 4
    bits = 0
    for g in range(groups):
        group = physical[4 * g:4 * g + 4]
        zero = group.index(0)
        signs = [t for t in group if t != 0]
        code = zero | sum((1 << (2 + k)) for k, s in enumerate(signs) if s == 1)
        bits |= code << (5 * g)
    return bits.to_bytes(ceil_div(5 * groups, 8), "little")


def pack(codec, trits):
    return {"D2": d2_pack, "B3": b3_pack, "S34": s34_pack}[codec](list(trits))


def unpack(codec, payload, n):
    payload = bytes(payload)
    if codec == "D2":
        expected = ceil_div(n, 4)
        if len(payload) != expected:
            raise codec_error(f"wrong D2 payload length: expected {expected} bytes, got {len(payload)}")
        out = []
        for s in range(4 * len(payload)):
            code = (payload[s // 4] >> (2 * (s % 4))) & 3
            if code == 3:
                raise codec_error(f"invalid D2 code 0b11 at physical trit slot {s}")
            if s < n:
                out.append(code - 1)
            elif code != 1:
                raise codec_error(f"noncanonical D2 padding code {code} at physical trit slot {s}")
        return out
    if codec == "B3":
        expected = ceil_div(n, 5)
        if len(payload) != expected:
            raise codec_error(f"wrong B3 payload length: expected {expected} bytes, got {len(payload)}")
        out = []
        for k, value in enumerate(payload):
            if value > 242:
                raise codec_error(f"invalid B3 code {value} at byte {k}")
            for j in range(5):
                digit = (value // 3 ** j) % 3
                if 5 * k + j < n:
                    out.append(digit - 1)
                elif digit != 1:
                    raise codec_error(f"noncanonical B3 padding code {digit} at physical trit slot {5 * k + j}")
        return out
    groups = ceil_div(n, 4)
    bits = 5 * groups
    expected = ceil_div(bits, 8)
    if len(payload) != expected:
        raise codec_error(f"wrong S34 payload length: expected {expected} bytes, got {len(payload)}")
    if bits % 8:
        high = payload[-1] & ~((1 << (bits % 8)) - 1) & 0xFF
        if high:
            raise codec_error(f"noncanonical S34 terminal padding bits 0b{high:08b} at byte {expected - 1}")
    value = int.from_bytes(payload, "little")
    out = []
    for g in range(groups):
        code = (value >> (5 * g)) & 31
        z = code & 3
        signs = [1 if code >> (2 + k) & 1 else -1 for k in range(3)]
        group = signs[:z] + [0] + signs[z:]
        out += group
    if n % 4:
        e = n % 4
        tail = out[n - e:n]
        padding = out[n:4 * groups]
        zeros = tail.count(0)
        if zeros > 1:
            raise FormatError(f"S34 group {n // 4} has {zeros} zeros in {e} logical trits")
        canonical = ([0] + [-1] * (len(padding) - 1)) if zeros == 0 else [-1] * len(padding)
        if padding != canonical:
            raise FormatError("S34 shape padding is not canonical")
    return out[:n]


# ---- plane and tile rules ----

def check_plane(trits, scales, group):
    if group not in (64, 128):
        raise FormatError(f"unsupported DRAV V2 scale-group size {group}")
    if not 1 <= len(trits) <= 256:
        raise FormatError(f"plane length must be in 1..=256, got {len(trits)}")
    for i, t in enumerate(trits):
        if t not in (-1, 0, 1):
            raise FormatError(f"noncanonical trit {t} at plane index {i}")
    groups = ceil_div(len(trits), group)
    if len(scales) != groups:
        raise FormatError(f"wrong scale count: expected {groups}, got {len(scales)}")
    for j, bits in enumerate(scales):
        if bits & 0x7C00 == 0x7C00:
            raise FormatError(f"non-finite f16 scale {bits:#06x} in group {j}")
        if bits & 0x8000:
            raise FormatError(f"negative f16 scale {bits:#06x} in group {j}")
        if bits == 0 and any(trits[j * group:(j + 1) * group]):
            raise FormatError(f"zero scale for nonzero group {j}")


# ---- layout and sizes ----

def layout_record(version, transform, group):
    """transform: None or (seed, domain)."""
    geometry = 1 if group == 64 else 0
    assert version in (1, 2) and group in (64, 128) and not (version == 1 and group == 64)
    tag, seed, domain = (0, 0, 0) if transform is None else (1, *transform)
    return struct.pack("<BB6xQQ", tag, geometry, seed, domain)


def read_layout(record, version):
    tag, geometry, reserved, seed, domain = struct.unpack("<BB6sQQ", record)
    if reserved != bytes(6):
        raise FormatError("DRAV V2 transform metadata is not canonical")
    if version == 1:
        if geometry != 0:
            raise FormatError("DRAV V2 transform metadata is not canonical")
        group = 128
    elif geometry in (0, 1):
        group = (128, 64)[geometry]
    else:
        raise FormatError(f"unsupported DRAV V2 scale-geometry tag {geometry}")
    if tag == 0:
        if seed or domain:
            raise FormatError("DRAV V2 transform metadata is not canonical")
        return group, None
    if tag == 1:
        return group, (seed, domain)
    raise FormatError(f"unsupported DRAV V2 transform tag {tag}")


def plane_physical(codec, length, group):
    scale = 2 * ceil_div(length, group)
    if codec == "D2":
        return ceil_div(length, 4), scale, (4 - length % 4) % 4, 0
    if codec == "B3":
        return ceil_div(length, 5), scale, (5 - length % 5) % 5, 0
    groups = ceil_div(length, 4)
    return ceil_div(5 * groups, 8), scale, 4 * groups - length, (-5 * groups) % 8


def tensor_physical(codec, coefficients, counts, group):
    tiles = ceil_div(coefficients, 256)
    if len(counts) != tiles:
        raise FormatError(f"wrong tile count: expected {tiles}, got {len(counts)}")
    total = [0, 0, 0, 0]
    for t, planes in enumerate(counts):
        if not 1 <= planes <= 3:
            raise FormatError(f"tile plane count must be in 1..=3, got {planes}")
        one = plane_physical(codec, min(256, coefficients - 256 * t), group)
        total = [a + planes * b for a, b in zip(total, one)]
    if any(v >= 1 << 64 for v in total):
        raise FormatError("DRAV V2 package length arithmetic overflow")
    return tuple(total)


def random_plane(rng, n, group):
    """A plane of n trits that every codec can hold (each whole group of four has exactly one
    zero) with finite positive f16 scales, drawn from a `random.Random`."""
    trits = []
    for _ in range(ceil_div(n, 4)):
        g = [rng.choice((-1, 1)) for _ in range(4)]
        g[rng.randrange(4)] = 0
        trits += g
    return trits[:n], [rng.randrange(0x0001, 0x7C00) for _ in range(ceil_div(n, group))]


# ---- whole packages ----

class Tensor:
    """One tensor of a package: name (bytes), shape, scale group, transform (None or
    (seed, domain)) and its tiles, each a list of planes (trits, scales)."""

    def __init__(self, name, shape, group, transform, tiles):
        self.name, self.shape, self.group, self.transform, self.tiles = name, list(shape), group, transform, tiles

    @property
    def coefficients(self):
        c = 1
        for d in self.shape:
            c *= d
        return c

    def __eq__(self, other):
        return vars(self) == vars(other)

    def __repr__(self):
        return f"Tensor({self.name!r}, {self.shape}, {self.group}, {self.transform})"


def tile_lengths(coefficients):
    return [min(256, coefficients - 256 * t) for t in range(ceil_div(coefficients, 256))]


def write_package(codec, tensors):
    """The package bytes, laid down from the byte tables, with the ledger as a dict."""
    version = 2 if any(t.group == 64 for t in tensors) else 1
    full_counts = [len(planes) for t in tensors for planes, n in zip(t.tiles, tile_lengths(t.coefficients)) if n == 256]
    f = len(full_counts)
    map_bits = 0
    for i, count in enumerate(full_counts):
        map_bits |= (count >= 2) << (2 * i) | (count == 3) << (2 * i + 1)
    map_bytes = (2 * f) // 8
    map_data = (map_bits & ((1 << (8 * map_bytes)) - 1)).to_bytes(map_bytes, "little")
    tail = map_bits >> (8 * map_bytes)
    body = bytearray()
    ledger = dict(metadata=24, payload=0, scales=0, padding=0, terminal=0, ragged=0, tiles=0)
    for t in tensors:
        payload, scales = bytearray(), bytearray()
        for planes, n in zip(t.tiles, tile_lengths(t.coefficients)):
            for trits, plane_scales in planes:
                assert len(trits) == n
                payload += pack(codec, trits)
                scales += struct.pack(f"<{len(plane_scales)}H", *plane_scales)
                one = plane_physical(codec, n, t.group)
                ledger["padding"] += one[2]
                ledger["terminal"] += one[3]
        lengths = tile_lengths(t.coefficients)
        tile_word = len(lengths)
        if lengths[-1] != 256:
            count = len(t.tiles[-1])
            tile_word |= {1: 0, 2: 1, 3: 3}[count] << 62
            ledger["ragged"] += 1
        ledger["tiles"] += len(lengths)
        ledger["metadata"] += 40 + len(t.name) + 8 * len(t.shape)
        ledger["payload"] += len(payload)
        ledger["scales"] += len(scales)
        body += struct.pack("<IIQQQQ", len(t.name), len(t.shape), t.coefficients, tile_word, len(payload), len(scales))
        body += layout_record(version, t.transform, t.group)
        body += t.name + struct.pack(f"<{len(t.shape)}Q", *t.shape) + payload + scales
    unpadded = 24 + len(body) + map_bytes
    alignment = (-unpadded) % 8
    total = unpadded + alignment
    header = MAGIC + struct.pack("<HBBIQ", version, CODECS.index(codec) + 1, 0, len(tensors) | tail << 26, total)
    data = header + bytes(body) + map_data + bytes(alignment)
    assert len(data) == total
    ledger = (ledger["metadata"], 24 * len(tensors), map_bytes, 2 * ledger["tiles"], 2 * ledger["ragged"] + 2 * (f % 4),
              2 * ledger["ragged"], ledger["tiles"], 256 * ledger["tiles"], ledger["payload"], ledger["scales"],
              alignment, unpadded, total, ledger["padding"], ledger["terminal"], 2 * (f % 4))
    return data, ledger


def ledger_from_bytes(raw):
    assert len(raw) == 121
    return struct.unpack("<15QB", raw)


def read_package(data):
    """Parses a package file back into (codec, tensors, ledger), checking every rule that
    does not need the codec error order: lengths, zero bytes, map padding, alignment."""
    magic, version, codec_tag, reserved, count_word, total = struct.unpack_from("<8sHBBIQ", data, 0)
    assert magic == MAGIC and reserved == 0 and total == len(data) and version in (1, 2)
    codec = CODECS[codec_tag - 1]
    n = count_word & ((1 << 26) - 1)
    pos = 24
    records = []
    for _ in range(n):
        name_len, rank, coefficients, tile_word, payload_len, scale_len = struct.unpack_from("<IIQQQQ", data, pos)
        group, transform = read_layout(data[pos + 40:pos + 64], version)
        pos += 64
        name = data[pos:pos + name_len]
        pos += name_len
        shape = list(struct.unpack_from(f"<{rank}Q", data, pos))
        pos += 8 * rank
        payload = data[pos:pos + payload_len]
        pos += payload_len
        scales = data[pos:pos + scale_len]
        pos += scale_len
        records.append((name, shape, group, transform, coefficients, tile_word, payload, scales))
    full = sum(c // 256 for *_, c, _, _, _ in records)
    map_bytes = (2 * full) // 8
    map_bits = int.from_bytes(data[pos:pos + map_bytes], "little") | (count_word >> 26) << (8 * map_bytes)
    assert map_bits >> (2 * full) == 0, "map padding"
    pos += map_bytes
    assert data[pos:] == bytes((-pos) % 8), "alignment"
    tensors = []
    global_full = 0
    for name, shape, group, transform, coefficients, tile_word, payload, scales in records:
        tiles_out = []
        lengths = tile_lengths(coefficients)
        assert tile_word & ((1 << 62) - 1) == len(lengths)
        p_at = s_at = 0
        for n_t in lengths:
            if n_t == 256:
                bits = map_bits >> (2 * global_full) & 3
                global_full += 1
            else:
                bits = tile_word >> 62
            assert bits != 0b10
            count = 1 + (bits & 1) + (bits >> 1)
            planes = []
            for _ in range(count):
                size = plane_physical(codec, n_t, group)[0]
                trits = unpack(codec, payload[p_at:p_at + size], n_t)
                p_at += size
                k = ceil_div(n_t, group)
                planes.append((trits, list(struct.unpack_from(f"<{k}H", scales, s_at))))
                s_at += 2 * k
            tiles_out.append(planes)
        if lengths[-1] == 256:
            assert tile_word >> 62 == 0
        assert p_at == len(payload) and s_at == len(scales)
        tensors.append(Tensor(name, shape, group, transform, tiles_out))
    return codec, tensors


# ---- the exchange driver ----

class Exchange:
    """Batches requests to the C++ driver and parses its responses."""

    def __init__(self, driver, workdir):
        self.driver = driver
        self.workdir = pathlib.Path(workdir)
        self.requests = bytearray()
        self.parsers = []

    def _add(self, request, parser):
        self.requests += request
        self.parsers.append(parser)

    def pack(self, codec, trits):
        codes = bytes(t + 1 for t in trits)
        req = struct.pack("<BBI", 1, CODECS.index(codec), len(codes)) + codes
        self._add(req, lambda r: r.blob(4))

    def unpack(self, codec, payload, n):
        req = struct.pack("<BBII", 2, CODECS.index(codec), n, len(payload)) + bytes(payload)
        self._add(req, lambda r: [c - 1 for c in r.raw(n)])

    def layout(self, version, transform, group):
        tag, seed, domain = (0, 0, 0) if transform is None else (1, *transform)
        self._add(struct.pack("<BHBQQH", 3, version, tag, seed, domain, group), lambda r: r.raw(24))

    def read_layout(self, record, version):
        def parse(r):
            group, tag, seed, domain = struct.unpack("<HBQQ", r.raw(19))
            return group, ((seed, domain) if tag == 1 else None)
        self._add(struct.pack("<BH", 4, version) + bytes(record), parse)

    def expected(self, codec, coefficients, counts, group):
        req = struct.pack("<BBQHI", 5, CODECS.index(codec), coefficients, group, len(counts)) + bytes(counts)
        self._add(req, lambda r: struct.unpack("<4Q", r.raw(32)))

    def minimum(self, codec, coefficients, group):
        self._add(struct.pack("<BBQH", 6, CODECS.index(codec), coefficients, group),
                  lambda r: struct.unpack("<4Q", r.raw(32)))

    def plane(self, trits, scales, group):
        raw = bytes(t & 0xFF for t in trits)
        req = struct.pack("<BHI", 7, group, len(raw)) + raw + struct.pack(f"<I{len(scales)}H", len(scales), *scales)
        self._add(req, lambda r: None)

    def write_package(self, codec, tensors):
        req = bytearray(struct.pack("<BBI", 8, CODECS.index(codec), len(tensors)))
        for t in tensors:
            tag, seed, domain = (0, 0, 0) if t.transform is None else (1, *t.transform)
            req += struct.pack("<I", len(t.name)) + t.name + struct.pack(f"<I{len(t.shape)}Q", len(t.shape), *t.shape)
            req += struct.pack("<HBQQ", t.group, tag, seed, domain)
        counts = [len(planes) for t in tensors for planes in t.tiles]
        req += struct.pack("<I", len(counts)) + bytes(counts)
        for t in tensors:
            for planes in t.tiles:
                req.append(len(planes))
                for trits, scales in planes:
                    req += struct.pack("<H", len(trits)) + bytes(x + 1 for x in trits)
                    req += struct.pack(f"<H{len(scales)}H", len(scales), *scales)

        def parse(r):
            (length,) = struct.unpack("<Q", r.raw(8))
            return r.raw(length), ledger_from_bytes(r.raw(121))
        self._add(bytes(req), parse)

    def open_strict(self, path):
        """Opens a package file with the strict reader: (package id, ledger, [(name, digest,
        planes)] in name order), after visiting every tensor and re-verifying the file."""
        raw = os.fsencode(str(path))

        def parse(r):
            package_id, ledger = r.raw(32), ledger_from_bytes(r.raw(121))
            (n,) = struct.unpack("<I", r.raw(4))
            tensors = []
            for _ in range(n):
                name = r.blob(4)
                digest = r.raw(32)
                (planes,) = struct.unpack("<Q", r.raw(8))
                tensors.append((name, digest, planes))
            return package_id, ledger, tensors
        self._add(struct.pack("<BI", 9, len(raw)) + raw, parse)

    def runtime_ledger(self, path):
        """The strict reader's summed runtime ledger of a package file: (the ten ledger fields,
        codec name, tensor count, file length)."""
        raw = os.fsencode(str(path))

        def parse(r):
            fields = struct.unpack("<10Q", r.raw(80))
            (tag,) = struct.unpack("<B", r.raw(1))
            count, length = struct.unpack("<QQ", r.raw(16))
            return fields, CODECS[tag - 1], count, length
        self._add(struct.pack("<BI", 10, len(raw)) + raw, parse)

    def run(self, memory_limit=None):
        """Returns one result per request: the value, or a FormatError with the message.
        With `memory_limit` (bytes) the driver runs under that address-space limit."""
        path = self.workdir / "requests.bin"
        path.write_bytes(bytes(self.requests))
        env = dict(os.environ)

        def limit():
            import resource
            resource.setrlimit(resource.RLIMIT_AS, (memory_limit, memory_limit))
        argv = [str(self.driver), str(path)]
        done = subprocess.run(argv, env=env, capture_output=True, preexec_fn=limit if memory_limit else None)
        if memory_limit and done.returncode != 0 and b"ReserveShadowMemoryRange failed" in done.stderr:
            # An AddressSanitizer build reserves its shadow memory up front, far past any
            # address-space limit; its own allocator limits stand in for it.
            megabytes = max(1, memory_limit >> 20)
            env["ASAN_OPTIONS"] = ":".join(filter(None, [
                os.environ.get("ASAN_OPTIONS"), f"max_allocation_size_mb={megabytes}",
                f"hard_rss_limit_mb={megabytes}"]))
            done = subprocess.run(argv, env=env, capture_output=True)
        if done.returncode != 0:
            raise subprocess.CalledProcessError(done.returncode, argv, done.stdout, done.stderr)
        reader = _Reader(pathlib.Path(str(path) + ".out").read_bytes())
        results = []
        for parse in self.parsers:
            if reader.raw(1)[0] == 0:
                results.append(parse(reader))
            else:
                results.append(FormatError(reader.blob(4).decode()))
        assert reader.at_end()
        self.requests.clear()
        self.parsers.clear()
        return results


class _Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def raw(self, n):
        out = self.data[self.pos:self.pos + n]
        assert len(out) == n
        self.pos += n
        return out

    def blob(self, width):
        (n,) = struct.unpack("<I" if width == 4 else "<H", self.raw(width))
        return self.raw(n)

    def at_end(self):
        return self.pos == len(self.data)
