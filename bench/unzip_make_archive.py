#!/usr/bin/env python3
"""Makes the benchmark archive: thousands of small files and a few large
ones, compressible text and random data, written with Python's zipfile.

    unzip_make_archive.py OUTPUT.zip [--scale 1.0]

At scale 1.0 the archive is about 200 MB. The content is reproducible (fixed
seed), so runs on different days compare."""
import argparse
import os
import random
import zipfile

WORDS = ("aggiornamento archivio cartella database dati esecuzione file indice "
         "installazione percorso programma registro tabella utente versione "
         "alpha beta gamma delta epsilon lorem ipsum dolor sit amet consectetur "
         "adipiscing elit sed do eiusmod tempor incididunt ut labore et dolore "
         "magna aliqua 0 1 2 3 4 5 6 7 8 9 10 100 2024 = ; , . ( ) { }").split()


def text_block(rng, size):
    out = []
    total = 0
    while total < size:
        line = " ".join(rng.choices(WORDS, k=rng.randint(4, 14)))
        if rng.random() < 0.3:
            line += " %d" % rng.randint(0, 10**9)
        out.append(line)
        total += len(line) + 1
    return ("\n".join(out) + "\n").encode()[:size]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("output")
    parser.add_argument("--scale", type=float, default=1.0)
    args = parser.parse_args()
    rng = random.Random(20240229)
    # A pool of text reused in shifted slices keeps generation fast while the
    # deflate stream still sees fresh data inside its 32 KiB window.
    pool = text_block(rng, 8 << 20)

    def text(size):
        parts = []
        while size > 0:
            start = rng.randrange(0, len(pool) - 65536)
            take = min(size, rng.randint(40000, 65536))
            parts.append(pool[start:start + take])
            size -= take
        return b"".join(parts)

    small_text = int(6000 * args.scale)
    small_random = int(1500 * args.scale)
    tmp = args.output + ".part"
    with zipfile.ZipFile(tmp, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=6) as zf:
        for i in range(small_text):
            zf.writestr("docs/%02d/note_%05d.txt" % (i % 40, i), text(rng.randint(200, 24000)))
        for i in range(small_random):
            zf.writestr("bin/%02d/blob_%05d.dat" % (i % 20, i), rng.randbytes(rng.randint(100, 16000)))
        for i in range(3):
            zf.writestr("large/text_%d.log" % i, text(int(100 * args.scale * (1 << 20))))
        for i in range(2):
            zf.writestr("large/random_%d.bin" % i, rng.randbytes(int(40 * args.scale * (1 << 20))))
    os.replace(tmp, args.output)


if __name__ == "__main__":
    main()
