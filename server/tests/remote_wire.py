"""The remote-write and remote-read wire format, written out by hand from the
protocols' message definitions, so the tests build and read bodies without
the server's own codec: protobuf fields and snappy block compression
(literals only when compressing; every element kind when decompressing)."""
import struct


def varint(n):
    n &= (1 << 64) - 1
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def field(number, wire, payload):
    return varint(number << 3 | wire) + payload


def length_delimited(number, data):
    if isinstance(data, str):
        data = data.encode()
    return field(number, 2, varint(len(data)) + data)


def timeseries(labels, samples):
    """labels: [(name, value)], samples: [(ts_ms, value)]."""
    body = b"".join(length_delimited(1, length_delimited(1, k) + length_delimited(2, v)) for k, v in labels)
    for ts, value in samples:
        body += length_delimited(2, field(1, 1, struct.pack("<d", value)) + field(2, 0, varint(ts)))
    return body


def write_request(series):
    """series: [(labels, samples)] -> the protobuf WriteRequest."""
    return b"".join(length_delimited(1, timeseries(l, s)) for l, s in series)


EQ, NEQ, RE, NRE = range(4)
SAMPLES, STREAMED_XOR_CHUNKS = 0, 1


def read_request(queries, accepted=()):
    """queries: [(start_ms, end_ms, [(type, name, value)])]."""
    body = b""
    for start, end, matchers in queries:
        q = field(1, 0, varint(start)) + field(2, 0, varint(end))
        for t, name, value in matchers:
            q += length_delimited(3, field(1, 0, varint(t)) + length_delimited(2, name) + length_delimited(3, value))
        body += length_delimited(1, q)
    for t in accepted:
        body += field(2, 0, varint(t))
    return body


def snappy_compress(data):
    out = bytearray(varint(len(data)))
    for i in range(0, len(data), 60):
        chunk = data[i:i + 60]
        out.append((len(chunk) - 1) << 2)
        out += chunk
    return bytes(out)


def snappy_repeat(pattern, count, prefix=b""):
    """pattern * count as a snappy block of one literal and then copies of
    up to 64 bytes each (3 bytes a copy), as a compressor writes a run: a
    body some twenty times smaller than what it decodes to. prefix (up to
    60 bytes in all with the pattern) goes before the run."""
    assert 1 <= len(pattern) <= 64 and len(prefix + pattern) <= 60
    total = len(prefix) + len(pattern) * count
    out = bytearray(varint(total))
    out.append((len(prefix + pattern) - 1) << 2)
    out += prefix + pattern
    left = total - len(prefix + pattern)
    offset = len(pattern).to_bytes(2, "little")  # overlapping copies repeat it
    out += (bytes([(64 - 1) << 2 | 2]) + offset) * (left // 64)
    if left % 64:
        out += bytes([(left % 64 - 1) << 2 | 2]) + offset
    return bytes(out)


def _read_varint(data, pos):
    shift = n = 0
    while True:
        b = data[pos]
        pos += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return n, pos


def snappy_decompress(data):
    length, pos = _read_varint(data, 0)
    out = bytearray()
    while pos < len(data):
        tag = data[pos]
        pos += 1
        kind = tag & 3
        if kind == 0:
            n = tag >> 2
            if n >= 60:
                extra = n - 59
                n = int.from_bytes(data[pos:pos + extra], "little")
                pos += extra
            out += data[pos:pos + n + 1]
            pos += n + 1
            continue
        if kind == 1:
            n = ((tag >> 2) & 7) + 4
            offset = ((tag >> 5) << 8) | data[pos]
            pos += 1
        elif kind == 2:
            n = (tag >> 2) + 1
            offset = int.from_bytes(data[pos:pos + 2], "little")
            pos += 2
        else:
            n = (tag >> 2) + 1
            offset = int.from_bytes(data[pos:pos + 4], "little")
            pos += 4
        for _ in range(n):
            out.append(out[-offset])
    assert len(out) == length
    return bytes(out)


def fields(data):
    """A message's fields: [(number, value)], value bytes or int."""
    pos, out = 0, []
    while pos < len(data):
        key, pos = _read_varint(data, pos)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, pos = _read_varint(data, pos)
        elif wire == 1:
            value = data[pos:pos + 8]
            pos += 8
        elif wire == 2:
            n, pos = _read_varint(data, pos)
            value = data[pos:pos + n]
            pos += n
        elif wire == 5:
            value = data[pos:pos + 4]
            pos += 4
        else:
            raise ValueError(f"wire type {wire}")
        out.append((number, value))
    return out


def signed(n):
    return n - (1 << 64) if n >= 1 << 63 else n


def parse_timeseries(data):
    labels, samples = [], []
    for number, value in fields(data):
        if number == 1:
            pair = dict(fields(value))
            labels.append((pair.get(1, b"").decode(), pair.get(2, b"").decode()))
        elif number == 2:
            s = dict(fields(value))
            samples.append((signed(s.get(2, 0)), struct.unpack("<d", s.get(1, bytes(8)))[0]))
    return labels, samples


def read_response(data):
    """A ReadResponse -> [[(labels, samples)] per query]."""
    return [[parse_timeseries(ts) for n, ts in fields(result) if n == 1]
            for number, result in fields(data) if number == 1]
