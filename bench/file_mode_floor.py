"""The floor of the file-mode scan in Python: only the decoding layers, each through its C
library. Every member is inflated (zipfile, zlib, CRC), every XML member parsed by pyexpat
without handlers, every composition and effect payload hex-decoded (binascii), both zlib
layers of a composition inflated, and the file hashed once (hashlib). Prints the seconds.
Usage: file_mode_floor.py ARCHIVE"""

import binascii
import hashlib
import re
import sys
import time
import xml.parsers.expat
import zipfile
import zlib

CARRIER = re.compile(rb"<(CompositionBA|FusionCompBA|EffectFiltersBA)>([^<]*)</")


def composition(payload):
    if len(payload) > 6 and payload[4] == 0x78 and (payload[4] * 256 + payload[5]) % 31 == 0:
        payload = zlib.decompress(payload[4:])
    at = 0
    while True:
        head = payload.find(b"Composition {", at)
        if head < 0:
            return
        nul = payload.find(b"\0", head)
        if nul < 0:
            return
        stream = zlib.decompressobj()
        stream.decompress(payload[nul + 5:])
        at = nul + 5


def main():
    path = sys.argv[1]
    started = time.perf_counter()
    with zipfile.ZipFile(path) as archive:
        for info in archive.infolist():
            data = archive.read(info)
            if not info.filename.lower().endswith(".xml"):
                continue
            xml.parsers.expat.ParserCreate().Parse(data, True)
            for match in CARRIER.finditer(data):
                payload = binascii.unhexlify(b"".join(match.group(2).split()))
                if match.group(1) != b"EffectFiltersBA":
                    composition(payload)
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        while True:
            piece = handle.read(1 << 20)
            if not piece:
                break
            digest.update(piece)
    digest.hexdigest()
    print("%.4f" % (time.perf_counter() - started))


if __name__ == "__main__":
    main()
