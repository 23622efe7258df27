"""The two verifiers of package signatures on the same cases: CNG (bcrypt and
crypt32), through a probe cross-built with MinGW and run under Wine, and
libcrypto, through the same probe built natively. Keys and signatures are
made with the openssl command line, as a vendor makes them.

    QDLULIR_SIGNATURE_PROBE   the native probe (built by the tests' CMake)
    QDLULIR_WINE_PREFIX       the Wine prefix to use (made when missing)
"""

import os
import shutil
import subprocess
import tempfile
import unittest

import wine_prefix
from wine_prefix import MINGW_CXX, ROOT

NATIVE_PROBE = os.environ.get("QDLULIR_SIGNATURE_PROBE", "")
# The order of the P-256 group, for a signature's other valid form (n - s).
P256_ORDER = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551


def der_integer(value):
    body = value.to_bytes((value.bit_length() + 8) // 8, "big")  # room for the sign bit
    if len(body) > 1 and body[0] == 0 and body[1] < 0x80:
        body = body[1:]
    return bytes([0x02, len(body)]) + body


def der_values(der):
    """(r, s) of a DER ECDSA-Sig-Value."""
    values, at = [], 2
    while at < len(der):
        length = der[at + 1]
        values.append(int.from_bytes(der[at + 2:at + 2 + length], "big"))
        at += 2 + length
    return values


def der_signature(r, s):
    body = der_integer(r) + der_integer(s)
    return bytes([0x30, len(body)]) + body


def setUpModule():
    if not NATIVE_PROBE or not os.path.isfile(NATIVE_PROBE):
        raise unittest.SkipTest("the native probe is missing (QDLULIR_SIGNATURE_PROBE)")
    wine_prefix.set_up(needs=(MINGW_CXX,))


class Signatures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="qdlulir-sig-")
        cls.c = os.path.join(cls.root, "c")
        os.makedirs(cls.c)
        cls.probe = os.path.join(cls.c, "signature_probe.exe")
        src = os.path.join(ROOT, "src")
        wine_prefix.cross_build(
            cls.probe, ["probe/signature_probe.cpp", os.path.join(src, "platform", "signatures.cpp"),
                        os.path.join(src, "platform", "win32", "win32_signatures.cpp")],
            "-std=c++20", "-DWIN32_LEAN_AND_MEAN", "-DNOMINMAX", "-D_WIN32_WINNT=0x0601", "-I" + src,
            "-lbcrypt", "-lcrypt32", compiler=MINGW_CXX)
        wine_prefix.set_drives("C=" + cls.c)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def openssl(self, *arguments):
        subprocess.run(["openssl"] + list(arguments), cwd=self.c, check=True,
                       capture_output=True, timeout=60)

    def write(self, name, data):
        with open(os.path.join(self.c, name), "wb") as out:
            out.write(data)

    def read(self, name):
        with open(os.path.join(self.c, name), "rb") as data:
            return data.read()

    def make_key(self, name, curve="prime256v1"):
        self.openssl("ecparam", "-genkey", "-name", curve, "-noout", "-out", name + ".pem")
        self.openssl("ec", "-in", name + ".pem", "-pubout", "-out", name + ".pub")

    def sign(self, key, name, signature_name=None):
        signature_name = signature_name or name + ".sig"
        self.openssl("dgst", "-sha256", "-sign", key + ".pem", "-out", signature_name, name)
        return self.read(signature_name)

    def verdicts(self, command, folder, separator, cases, env=None):
        lines = "".join("\t".join(folder + separator + name for name in case[1:4]) + "\n"
                        for case in cases)
        out = subprocess.run(command, input=lines.encode(), cwd=self.c, env=env,
                             capture_output=True, check=True, timeout=600).stdout
        answers = out.decode().replace("\r\n", "\n").splitlines()
        self.assertEqual(len(answers), len(cases), out)
        return answers

    def test_both_verifiers_give_each_case_its_verdict(self):
        self.make_key("vendor")
        self.make_key("intruso")
        self.make_key("p384", "secp384r1")
        package = bytes((i * 7919 >> 5) & 0xFF for i in range(600 << 10))  # several read pieces
        self.write("VUVidedi.zip", package)
        good = self.sign("vendor", "VUVidedi.zip")
        r, s = der_values(good)
        self.write("alto_s.sig", der_signature(r, P256_ORDER - s))
        self.write("altro.zip", b"un altro pacchetto")
        self.sign("vendor", "altro.zip")
        self.sign("intruso", "VUVidedi.zip", "intruso.sig")
        for name, data in [("flip.zip", package[:1000] + bytes([package[1000] ^ 1]) + package[1001:]),
                           ("coda.zip", package + b"\0"), ("corto.zip", package[:-1]),
                           ("vuoto.sig", b""), ("pagina.sig", b"<html><body>404 Not Found</body></html>"),
                           ("grande.sig", good + b"\0" * (10 << 20)), ("piu.sig", good + b"\0"),
                           ("zero.sig", der_signature(0, s)), ("ordine.sig", der_signature(r, P256_ORDER)),
                           ("garbage.pub", b"-----BEGIN PUBLIC KEY-----\nnon una chiave\n-----END PUBLIC KEY-----\n")]:
            self.write(name, data)
        cases = [
            ("good", "vendor.pub", "VUVidedi.zip", "VUVidedi.zip.sig", "valid"),
            ("the same signature with s as n - s", "vendor.pub", "VUVidedi.zip", "alto_s.sig", "valid"),
            ("a byte flipped", "vendor.pub", "flip.zip", "VUVidedi.zip.sig", "mismatch"),
            ("a byte appended", "vendor.pub", "coda.zip", "VUVidedi.zip.sig", "mismatch"),
            ("cut short", "vendor.pub", "corto.zip", "VUVidedi.zip.sig", "mismatch"),
            ("signature of another package", "vendor.pub", "VUVidedi.zip", "altro.zip.sig", "mismatch"),
            ("signature by another key", "vendor.pub", "VUVidedi.zip", "intruso.sig", "mismatch"),
            ("s equal to the group order", "vendor.pub", "VUVidedi.zip", "ordine.sig", "mismatch"),
            ("empty signature", "vendor.pub", "VUVidedi.zip", "vuoto.sig", "malformed-signature"),
            ("no signature file", "vendor.pub", "VUVidedi.zip", "manca.sig", "malformed-signature"),
            ("HTML page", "vendor.pub", "VUVidedi.zip", "pagina.sig", "malformed-signature"),
            ("10 MB signature", "vendor.pub", "VUVidedi.zip", "grande.sig", "malformed-signature"),
            ("a byte after the signature", "vendor.pub", "VUVidedi.zip", "piu.sig", "malformed-signature"),
            ("r zero", "vendor.pub", "VUVidedi.zip", "zero.sig", "malformed-signature"),
            ("private key in place of the public one", "vendor.pem", "VUVidedi.zip", "VUVidedi.zip.sig",
             "unreadable-key"),
            ("P-384 key", "p384.pub", "VUVidedi.zip", "VUVidedi.zip.sig", "unreadable-key"),
            ("garbage between the PEM lines", "garbage.pub", "VUVidedi.zip", "VUVidedi.zip.sig",
             "unreadable-key"),
            ("no key", "manca.pub", "VUVidedi.zip", "VUVidedi.zip.sig", "unreadable-key"),
        ]
        cng = self.verdicts(["wine", self.probe], "C:", "\\", cases, wine_prefix.environment())
        libcrypto = self.verdicts([NATIVE_PROBE], self.c, "/", cases)
        for case, theirs, ours in zip(cases, cng, libcrypto):
            with self.subTest(case[0]):
                self.assertEqual(theirs, case[4], "CNG")
                self.assertEqual(ours, case[4], "libcrypto")


if __name__ == "__main__":
    unittest.main(verbosity=2)
