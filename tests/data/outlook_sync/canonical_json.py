#!/usr/bin/env python3
"""The text Korvel's Outlook worker expects of a message, as Python writes it.

    canonical_json.py IN OUT

IN is a JSON value whose strings (keys and values) are hex texts of raw bytes, which may be
invalid UTF-8; they are decoded with errors="replace" and the value is written to OUT as compact
JSON with sorted keys and raw UTF-8.
"""
import json
import sys


def decode(value):
    if isinstance(value, str):
        return bytes.fromhex(value).decode("utf-8", errors="replace")
    if isinstance(value, list):
        return [decode(v) for v in value]
    if isinstance(value, dict):
        return {decode(k): decode(v) for k, v in value.items()}
    return value


with open(sys.argv[1], encoding="ascii") as f:
    value = decode(json.load(f))
with open(sys.argv[2], "wb") as f:
    f.write(json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8"))
