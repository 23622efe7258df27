"""Our POSIX readers against Windows's own answers: the profile reader
against kernel32's GetPrivateProfileStringA, and the PE version reader
against version.dll, both asked through a small probe cross-built with
MinGW and run under Wine (probe/windows_probe.c), while probe/posix_probe
asks ours the same questions over the same files.

Wine's profile functions differ from real Windows in a few corners of
reading. Those queries are listed in WINE_DIFFERS with the answer real
Windows gives (the rules our reader follows); for them our answer is
checked against that, not against Wine. Every other difference fails.

    QDLULIR_POSIX_PROBE   the native probe (built by the tests' CMake)
    QDLULIR_WINE_PREFIX   the Wine prefix to use (made when missing)
"""

import os
import shutil
import subprocess
import tempfile
import unittest

import wine_prefix
from wine_prefix import MINGW_CC, PREFIX, ROOT

POSIX_PROBE = os.environ.get("QDLULIR_POSIX_PROBE", "")
LONG = "x" * 300

# name -> file content (bytes). Texts are in the single-byte code page.
CORPUS = {
    "plain.ini": b"[LIROX]\r\nPATHDB=C:\\dati\\\r\nDB=vuvidedi\r\n[MAIN]\r\nPATHLOG=C:\\log\\\r\n",
    "case.ini": b"[Lirox]\r\nPathDb=misto\r\n",
    "blanks.ini": b"[S]\r\n  k1  =  v1  \r\n\tk2\t=\tv2\t\r\nmy key = a value with blanks \r\n",
    "quotes.ini": b"[S]\r\nd=\"doppie\"\r\ns='singole'\r\nm=\"misto'\r\ne=\"\"\r\n"
                  b"i= \" dentro \" \r\nq=\"\r\nn=\"a\"b\"\r\nt=x\"y\"\r\n",
    "comments.ini": b"[S]\r\n;c=commento\r\n  ;c2=commento\r\n#h=cancelletto\r\nv=1 ; non commento\r\n",
    "noequals.ini": b"[S]\r\nsolotesto\r\nk=v\r\n",
    "duplicates.ini": b"[S]\r\nk=primo\r\nk=secondo\r\n[T]\r\nt=1\r\n[S]\r\nk=terzo\r\nj=nuovo\r\n",
    "before.ini": b"k=prima\r\n[S]\r\nk2=dopo\r\n",
    "bracket.ini": b"[S]x]\r\nk=1\r\n[T] coda\r\nk=2\r\n[ U ]\r\nk=3\r\n",
    "lf.ini": b"[S]\nk=lf\nj=due\n",
    "cr.ini": b"[S]\rk=cr\rj=due\r",
    "mixed.ini": b"[S]\r\nk=crlf\nj=lf\rz=cr\r\n",
    "empty_value.ini": b"[S]\r\nk=\r\nb=   \r\n",
    "long.ini": b"[S]\r\nlungo=" + LONG.encode() + b"\r\nesatto=" + b"y" * 255 + b"\r\n"
                b"quasi=" + b"z" * 254 + b"\r\n",
    "ansi.ini": b"[S\xe8]\r\nchiave\xe0=citt\xe0 \xe9\r\n",
    "value_equals.ini": b"[S]\r\nk=a=b=c\r\n",
    "blank_lines.ini": b"\r\n\r\n   \r\n[S]\r\n\r\nk=v\r\n   \r\n",
    "empty.ini": b"",
    "no_newline.ini": b"[S]\r\nk=fine",
    "spaces_section.ini": b"[Sezione con spazi]\r\nk=v\r\n",
    "notfound.ini": b"[S]\r\nk=NotFound\r\nj=NotFoundAncora\r\n",
    "keyonly_blanks.ini": b"[S]\r\n = senza nome\r\nk = v\r\n",
    "open_header.ini": b"[S\r\nk=aperta\r\n[T]\r\nk=chiusa\r\n",
    # Notepad's "Unicode" and "Unicode big endian": UTF-16 after its mark.
    "utf16le.ini": b"\xff\xfe" + "[S]\r\nk=citt\xe0\r\nj= \"\xe8 due\" \r\n[T]\r\nk=t\r\n"
                   .encode("utf-16-le"),
    "utf16be.ini": b"\xfe\xff" + "[s]\r\nK=\xe9\r\n".encode("utf-16-be"),
}

# (file, section, key) asked of every file, besides those named per file.
COMMON_QUERIES = [("S", "k"), ("S", "j"), ("S", "assente"), ("Assente", "k")]
QUERIES = {
    "plain.ini": [("LIROX", "PATHDB"), ("lirox", "db"), ("MAIN", "PATHLOG"), ("LIROX", "PATHLOG")],
    "case.ini": [("LIROX", "PATHDB"), ("lirox", "pathdb")],
    "blanks.ini": [("S", "k1"), ("S", "k2"), ("S", "my key"), ("S", "mykey"), ("S", "\tk1"),
                   ("S", "k2\t"), ("\tS", "k1"), ("S ", "k1"), ("S", " k1 ")],
    "quotes.ini": [("S", name) for name in "dsmeiqnt"],
    "comments.ini": [("S", "c"), ("S", "c2"), ("S", "#h"), ("S", "h"), ("S", "v"), ("S", ";c"),
                     ("S", "  ;c2"), ("S", ";c2")],
    "noequals.ini": [("S", "solotesto")],
    "duplicates.ini": [("T", "t")],
    "before.ini": [("S", "k2")],
    "bracket.ini": [("S", "k"), ("T", "k"), ("U", "k"), ("T] coda", "k")],
    "mixed.ini": [("S", "z")],
    "empty_value.ini": [("S", "b")],
    "long.ini": [("S", "lungo"), ("S", "esatto"), ("S", "quasi")],
    "ansi.ini": [("S\xe8", "chiave\xe0"), ("S\xc8", "CHIAVE\xc0")],
    "spaces_section.ini": [("Sezione con spazi", "k"), ("sezione CON spazi", "K")],
    "keyonly_blanks.ini": [("S", "")],
    "open_header.ini": [("T", "k"), ("[S", "k")],
    "utf16le.ini": [("T", "k")],
}
MISSING_FILE = "manca.ini"

# Reads where Wine is known to answer otherwise than real Windows, with
# Windows's answer (None: the default comes back).
WINE_DIFFERS = {
    # A section name stops at the first "]" (Wine: at the last one).
    ("bracket.ini", "S", "k"): "1",
    # A header without "]" names its section up to the end of the line
    # (Wine: no header at all).
    ("open_header.ini", "S", "k"): "aperta",
    # A line starting with ";" is a comment, also when its text is asked
    # for as a key (Wine keeps it as a key named ";c").
    ("comments.ini", "S", ";c"): None,
    ("comments.ini", "S", "  ;c2"): None,
    ("comments.ini", "S", ";c2"): None,
}


def hexed(text):
    return "x" + text.encode("latin-1").hex()


def answer_value(answer):
    """The text of a probe's "P <count> <hex>" answer."""
    data = (answer.split(" ") + ["", ""])[2]
    return bytes.fromhex(data).decode("latin-1")


def names_in(content):
    """(section, key) pairs a settings file holds, by the reading rules."""
    pairs, section = [], None
    # A UTF-16 mark tells the file's encoding and its byte order.
    utf16 = content[:2] in (b"\xff\xfe", b"\xfe\xff")
    text = content.decode("utf-16" if utf16 else "latin-1")
    for raw in text.replace("\r\n", "\n").replace("\r", "\n").split("\n"):
        line = raw.strip(" \t")
        if line.startswith("["):
            end = line.find("]")
            section = (line[1:end] if end >= 0 else line[1:]).strip(" \t")
        elif section is not None and "=" in line and not line.startswith(";"):
            pairs.append((section, line.split("=", 1)[0].strip(" \t")))
    return pairs


# Writes: (file of CORPUS or None for a missing one, section, key, value).
WRITES = [
    ("plain.ini", "LIROX", "TIPODB", "ACCESS2000"),
    ("plain.ini", "MAIN", "PATHLOG", "C:\\nuovo\\"),
    ("plain.ini", "NUOVA", "k", "v"),
    (None, "MAIN", "PATHLOGPERS", "C:\\Users\\anna\\QdLOG\\"),
    ("duplicates.ini", "S", "k", "nuovo"),
    ("duplicates.ini", "S", "j", "aggiunto"),
    ("case.ini", "LIROX", "PATHDB", "maiuscole"),
    ("plain.ini", "LIROX", "DB", "  con spazi  "),
    ("plain.ini", "LIROX", "DB", "\"fra virgolette\""),
    ("plain.ini", "LIROX", "DB", ""),
    ("no_newline.ini", "S", "j", "2"),
    ("no_newline.ini", "T", "k", "1"),
    ("lf.ini", "S", "z", "nuova"),
    ("cr.ini", "S", "k", "sostituita"),
    ("before.ini", "S", "k", "dopo"),
    ("ansi.ini", "S\xe8", "chiave\xe0", "n\xf2"),
    ("long.ini", "S", "lungo", "w" * 300),
    ("empty.ini", "S", "k", "v"),
    ("comments.ini", "S", "c", "ora chiave"),
    ("blank_lines.ini", "S", "k", "w"),
    ("utf16le.ini", "S", "k", "nuova citt\xe0"),
    ("utf16le.ini", "NUOVA", "k", "v"),
    ("utf16be.ini", "S", "j", "\xe8"),
]


def setUpModule():
    if not POSIX_PROBE or not os.path.isfile(POSIX_PROBE):
        raise unittest.SkipTest("the native probe is missing (QDLULIR_POSIX_PROBE)")
    wine_prefix.set_up(needs=(MINGW_CC,))


class Differential(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="qdlulir-diff-")
        cls.c = os.path.join(cls.root, "c")
        os.makedirs(os.path.join(cls.c, "corpus"))
        os.makedirs(os.path.join(cls.c, "pe"))
        cls.probe = os.path.join(cls.c, "probe.exe")
        wine_prefix.cross_build(cls.probe, ["probe/windows_probe.c"], "-lversion")
        wine_prefix.set_drives("C=" + cls.c)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def run_windows(self, lines):
        out = subprocess.run(["wine", self.probe], input="".join(l + "\n" for l in lines).encode(),
                             cwd=self.c, env=wine_prefix.environment(), capture_output=True, check=True,
                             timeout=600).stdout
        answers = out.decode().replace("\r\n", "\n").splitlines()
        self.assertEqual(len(answers), len(lines))
        return answers

    def run_posix(self, lines):
        out = subprocess.run([POSIX_PROBE, "C=" + self.c],
                             input="".join(l + "\n" for l in lines).encode(),
                             capture_output=True, check=True, timeout=600).stdout
        answers = out.decode().splitlines()
        self.assertEqual(len(answers), len(lines))
        return answers

    def ask(self, queries):
        """Both probes' answers to the same query lines."""
        return self.run_windows(queries), self.run_posix(queries)

    def test_profile_reads_agree_with_the_system(self):
        cases = []
        for name, content in CORPUS.items():
            with open(os.path.join(self.c, "corpus", name), "wb") as out:
                out.write(content)
            for section, key in COMMON_QUERIES + QUERIES.get(name, []):
                cases.append((name, section, key))
        cases += [(MISSING_FILE, "S", "k")]
        queries = ["P\t%s\t%s\t%s" % (hexed("C:\\corpus\\" + name), hexed(section), hexed(key))
                   for name, section, key in cases]
        windows, posix = self.ask(queries)

        differences = []
        for case, wine_answer, our_answer in zip(cases, windows, posix):
            ours = answer_value(our_answer)
            if case in WINE_DIFFERS:
                expected = WINE_DIFFERS[case]
                if ours != (expected if expected is not None else "NotFound"):
                    differences.append((case, "windows rule", expected, ours))
                continue
            theirs = answer_value(wine_answer)
            if ours != theirs:
                differences.append((case, "system", theirs, ours))
        self.assertEqual(differences, [], "\n".join(repr(d) for d in differences))
        # The file of a read is never created.
        self.assertFalse(os.path.exists(os.path.join(self.c, "corpus", MISSING_FILE)))
        print("\nprofile corpus: %d files, %d queries, %d checked against the Windows rule"
              % (len(CORPUS) + 1, len(cases), len(WINE_DIFFERS)))

    def test_profile_writes_mean_the_same(self):
        # Wine lays written files out its own way, so the files are not
        # compared byte for byte: each side writes its own copy, and then
        # every key of both copies is read back with one reader.
        os.makedirs(os.path.join(self.c, "w", "wine"))
        os.makedirs(os.path.join(self.c, "w", "ours"))
        windows_lines, posix_lines = [], []
        for index, (name, section, key, value) in enumerate(WRITES):
            for side, lines in (("wine", windows_lines), ("ours", posix_lines)):
                target = "C:\\w\\%s\\%02d.ini" % (side, index)
                if name is not None:
                    with open(self.native(target), "wb") as out:
                        out.write(CORPUS[name])
                lines.append("W\t%s\t%s\t%s\t%s" % (hexed(target), hexed(section), hexed(key),
                                                       hexed(value)))
        # A folder that does not exist: both fail, and nothing appears.
        for side, lines in (("wine", windows_lines), ("ours", posix_lines)):
            lines.append("W\t%s\t%s\t%s\t%s" % (hexed("C:\\w\\%s\\manca\\x.ini" % side),
                                                   hexed("S"), hexed("k"), hexed("v")))
        self.assertEqual(self.run_windows(windows_lines), self.run_posix(posix_lines))
        self.assertFalse(os.path.exists(self.native("C:\\w\\wine\\manca")))

        reads, cases = [], []
        for index, (name, section, key, value) in enumerate(WRITES):
            pairs = {(section, key)}
            for side in ("wine", "ours"):
                with open(self.native("C:\\w\\%s\\%02d.ini" % (side, index)), "rb") as written:
                    pairs.update(names_in(written.read()))
            for pair in sorted(pairs):
                cases.append((index, pair))
                for side in ("wine", "ours"):
                    reads.append("P\t%s\t%s\t%s" % (hexed("C:\\w\\%s\\%02d.ini" % (side, index)),
                                                       hexed(pair[0]), hexed(pair[1])))
        # A UTF-16 file stays UTF-16, with its mark, on both sides.
        for index, (name, section, key, value) in enumerate(WRITES):
            if name is None or CORPUS[name][:2] not in (b"\xff\xfe", b"\xfe\xff"):
                continue
            for side in ("wine", "ours"):
                with open(self.native("C:\\w\\%s\\%02d.ini" % (side, index)), "rb") as written:
                    content = written.read()
                self.assertEqual(content[:2], CORPUS[name][:2], (side, WRITES[index]))
                self.assertEqual(len(content) % 2, 0, (side, WRITES[index]))
        answers = self.run_posix(reads)
        differences = []
        for number, (index, pair) in enumerate(cases):
            theirs, ours = answer_value(answers[2 * number]), answer_value(answers[2 * number + 1])
            if theirs != ours:
                differences.append((WRITES[index][:3], pair, theirs[:40], ours[:40]))
        self.assertEqual(differences, [], "\n".join(repr(d) for d in differences))
        print("\nprofile writes: %d writes, %d keys read back" % (len(WRITES) + 1, len(cases)))

    def native(self, windows_path):
        return os.path.join(self.c, *[p for p in windows_path[3:].split("\\") if p])

    def test_file_versions_agree_with_the_system(self):
        # Wine's own PE files (most with version resources), the PE fixtures
        # and a few files that are no PE at all; copied under new names so
        # that the system reads the files and not modules it has loaded.
        sources = []
        system32 = os.path.join(PREFIX, "drive_c", "windows", "system32")
        for name in sorted(os.listdir(system32)):
            if name.lower().endswith((".dll", ".exe")) and \
                    os.path.isfile(os.path.join(system32, name)):
                sources.append(os.path.join(system32, name))
        fixtures = os.path.join(ROOT, "tests", "data", "pe")
        sources += [os.path.join(fixtures, n) for n in sorted(os.listdir(fixtures))
                    if n.endswith(".exe")]
        cases = []
        for index, source in enumerate(sources):
            target = "f%04d_%s" % (index, os.path.basename(source))
            shutil.copyfile(source, os.path.join(self.c, "pe", target))
            cases.append(target)
        for name, content in (("testo.exe", b"solo testo\r\n"), ("vuoto.dll", b""),
                              ("mz.exe", b"MZ" + b"\0" * 100)):
            with open(os.path.join(self.c, "pe", name), "wb") as out:
                out.write(content)
            cases.append(name)
        cases.append("manca.exe")
        queries = ["V\t%s" % hexed("C:\\pe\\" + name) for name in cases]
        windows, posix = self.ask(queries)

        def version(answer):
            fields = answer.split(" ")
            if fields[1] in ("0", "-"):
                return None
            return int(fields[2]), int(fields[3])

        with_version = 0
        differences = []
        for name, wine_answer, our_answer in zip(cases, windows, posix):
            theirs, ours = version(wine_answer), version(our_answer)
            with_version += theirs is not None
            if theirs != ours:
                differences.append((name, theirs, ours))
        self.assertEqual(differences, [], "\n".join(repr(d) for d in differences))
        self.assertGreater(with_version, 100)
        print("\nversion corpus: %d files, %d with a version resource" % (len(cases), with_version))


if __name__ == "__main__":
    unittest.main()
