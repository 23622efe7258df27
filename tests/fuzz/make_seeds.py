#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets whose seeds are made rather
than found: package_directory, partial_body and records. Each seed is a
well-formed input (or a near miss) in the layout the target's comment
describes, so that the fuzzer starts from every path of the reader.

    tests/fuzz/make_seeds.py [corpus folder]    default: tests/fuzz/corpus

Files already there under another name (what a fuzzer found and was kept)
are left alone; the seeds below are written anew each time.
"""
import io
import os
import struct
import sys
import zipfile
import zlib

RECORD_END = b"\r\n"


def package(entries, comment=b""):
    """A ZIP file of (name, bytes, deflated) entries, fixed times."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as archive:
        for name, data, deflated in entries:
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 2, 3, 4, 6))
            info.compress_type = zipfile.ZIP_DEFLATED if deflated else zipfile.ZIP_STORED
            archive.writestr(info, data)
        archive.comment = comment
    return out.getvalue()


def directory_input(tail, before=0, tail_bytes=0xFFFF, kept=b""):
    """package_directory's input: the numbers, the kept package, the tail."""
    return struct.pack("<IHH", before, tail_bytes, len(kept)) + kept + tail


def package_directory_seeds():
    kept = package([("VUVidedi.exe", b"MZ" + bytes(300), True),
                    ("leggimi.txt", b"versione 1\r\n" * 20, True),
                    ("dati.dll", bytes(range(256)) * 2, False)])
    fresh = package([("VUVidedi.exe", b"MZ" + bytes(300), True),
                     ("leggimi.txt", b"versione 2\r\n" * 20, True),
                     ("dati.dll", bytes(range(256)) * 2, False),
                     ("nuovo.txt", b"nuovo", False)])
    empty = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0, 0, 0, 0, 0)
    # An end record that says ZIP64 in every field.
    zip64 = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF,
                        0xFFFFFFFF, 0)
    return {
        "changed-entry": directory_input(fresh, kept=kept),
        "same-package": directory_input(kept, kept=kept),
        # Only the end of the server's package: the directory begins before it.
        "short-tail": directory_input(fresh[-40:], before=len(fresh) - 40, kept=kept),
        # The end of a large package: the entries lie far before the tail.
        "far-tail": directory_input(fresh[-200:], before=1 << 20, kept=kept),
        # The kept package read from its last bytes, then from further back.
        "kept-read-twice": directory_input(fresh, tail_bytes=30, kept=kept),
        "comment": directory_input(package([("a.txt", b"a", False)], comment=b"commento" * 8),
                                   kept=kept),
        "empty": directory_input(empty, kept=empty),
        "zip64": directory_input(zip64, kept=zip64),
    }


def body_input(content_type, content_range, pieces, body):
    return b"\n".join([content_type, content_range, pieces, body])


def multipart(boundary, parts, total, preamble=b"", epilogue=b""):
    body = preamble
    for first, data in parts:
        body += b"\r\n--" + boundary + b"\r\nContent-Type: application/zip\r\n"
        body += b"Content-Range: bytes %d-%d/%d\r\n\r\n" % (first, first + len(data) - 1, total)
        body += data
    return body + b"\r\n--" + boundary + b"--\r\n" + epilogue


def partial_body_seeds():
    types = b"multipart/byteranges; boundary=3d6b6a416f9b5"
    two = multipart(b"3d6b6a416f9b5", [(0, b"0123456789"), (50, b"abcdefghij")], 100)
    return {
        "one-range": body_input(b"application/zip", b"bytes 10-19/100", b"", b"0123456789"),
        "one-range-unknown-total": body_input(b"application/zip", b"bytes 0-4/*", b"\x00\x01",
                                              b"abcde"),
        "two-parts": body_input(types, b"", b"", two),
        "two-parts-in-pieces": body_input(types, b"", b"\x00\x02\x06\x10", two),
        "quoted-boundary": body_input(b'Multipart/ByteRanges; charset=x; boundary="a b:c"', b"", b"",
                                      multipart(b"a b:c", [(5, b"xyz")], 10, b"preambolo",
                                                b"epilogo")),
        "part-too-long": body_input(types, b"", b"",
                                    two.replace(b"abcdefghij", b"abcdefghijk")),
        "unsatisfiable": body_input(b"text/html", b"bytes */100", b"", b""),
    }


def sealed(text):
    return text + b"crc=%08x" % (zlib.crc32(text) & 0xFFFFFFFF) + RECORD_END


def lines(*items):
    return b"".join(item + RECORD_END for item in items)


def records_seeds():
    sha = b"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"
    folder = lines(b"qdLuLir cartella aggiornata 1", b"versione=1.2.3.4",
                   b"pacchetto=12 0badcafe " + sha + b" VUVidedi.exe",
                   b"pacchetto=5 00000001 - leggimi con spazi.txt",
                   b"file=133000000000000000 12 0badcafe " + sha + b" VUVidedi.exe",
                   b"database=Archivio.mdb")
    pending = lines(b"qdLuLir database in sospeso 1", b"database=Archivio.mdb",
                    b"database=Altro.mdb")
    remembered = lines(b"qdLuLir pacchetto ricordato 1", b"url=http://server/VUVidedi.zip",
                       b'etag="abc"', b"last-modified=Sun, 06 Nov 1994 08:49:37 GMT",
                       b"versione=1.2.3.4", b"file=12 0badcafe VUVidedi.exe",
                       b"piu-recente=70000 133000000000000000 C:\\Programmi\\VUVidedi\\VUVidedi.exe")
    installed = lines(b"qdLuLir installazioni verificate 1",
                      b"file=12 133000000000000000 0badcafe C:\\Programmi\\VUVidedi\\VUVidedi.exe")
    partial = lines(b"qdLuLir scarico parziale 1", b"url=http://server/VUVidedi.zip",
                    b'if-range="abc"', b'etag="abc"', b"last-modified=", b"lunghezza=123456")
    # The first byte 1: the target seals the text; 0: it stands as it is.
    seeds = {}
    for name, text in [("folder", folder), ("pending", pending), ("remembered", remembered),
                       ("installed", installed), ("partial", partial)]:
        seeds[name] = b"\x01" + text
        seeds[name + "-sealed"] = b"\x00" + sealed(text)
    seeds["bad-check"] = b"\x00" + sealed(partial)[:-4] + b"0\r\n"
    seeds["check-only"] = b"\x01"
    return seeds


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "corpus")
    for target, seeds in [("package_directory", package_directory_seeds()),
                          ("partial_body", partial_body_seeds()),
                          ("records", records_seeds())]:
        folder = os.path.join(root, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, "seed-" + name), "wb") as out:
                out.write(data)


if __name__ == "__main__":
    main()
