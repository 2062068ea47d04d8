#!/usr/bin/env python3
"""Reads a ZIP archive with the standard zipfile module and prints one JSON line per entry:
name, sizes, CRC, flags and the SHA-256 of the inflated content. Exits non-zero when the archive
cannot be read or an entry's CRC does not match (zipfile checks it at the end of each entry)."""
import hashlib
import json
import sys
import zipfile

with zipfile.ZipFile(sys.argv[1]) as archive:
    for info in archive.infolist():
        digest = hashlib.sha256()
        with archive.open(info) as entry:
            for chunk in iter(lambda: entry.read(1 << 20), b""):
                digest.update(chunk)
        print(json.dumps({"name": info.filename, "size": info.file_size,
                          "csize": info.compress_size, "crc": info.CRC,
                          "flags": info.flag_bits, "sha256": digest.hexdigest()},
                         ensure_ascii=False))
