"""Entries of more than 4 GiB without 4 GiB in memory or on disk: the
CRC-32 of a run of zero bytes, computed in steps that double the run, and a
deflate stream of zeros made of one full-flushed block said again."""

import zlib

CRC_POLY = 0xEDB88320   # CRC-32, bits reversed, as zlib has it


def _times(matrix, vector):
    """The GF(2) matrix (a column per bit) times the 32-bit vector."""
    out, bit = 0, 0
    while vector:
        if vector & 1:
            out ^= matrix[bit]
        vector >>= 1
        bit += 1
    return out


def _squared(matrix):
    return [_times(matrix, column) for column in matrix]


def zeros_crc(count, crc=0):
    """zlib.crc32(bytes(count), crc), in steps of a doubling run of zeros
    (as zlib's crc32_combine goes)."""
    # The register's change for one zero bit, then squared to 2, 4, 8 bits.
    step = [CRC_POLY] + [1 << i for i in range(31)]
    step = _squared(_squared(_squared(step)))   # one zero byte
    register = crc ^ 0xFFFFFFFF
    while count:
        if count & 1:
            register = _times(step, register)
        count >>= 1
        step = _squared(step)
    return register ^ 0xFFFFFFFF


def zeros_stream(count, block=16 << 20):
    """Raw deflate data that inflates to count zero bytes: one block of
    zeros flushed in full, said again as often as it fits, then the rest.
    A full flush leaves deflate as it began, so each block's bytes are the
    first's."""
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    whole = packer.compress(bytes(block)) + packer.flush(zlib.Z_FULL_FLUSH) if count >= block else b""
    rest = zlib.compressobj(9, zlib.DEFLATED, -15)
    return whole * (count // block) + rest.compress(bytes(count % block)) + rest.flush()
