#!/usr/bin/python3
"""Command-line tests of ifdenrol on copies of the machine's CCID driver bundle plist.

Run one group: test_ifdenrol.py Golden|Refusals|Symlink|RootPaths|Pcscd, with IFDENROL naming the
binary and IFDENROL_HOOKED its test build with step hooks. As root the files are made below
IFDENROL_TMPDIR, a folder only root can write (the installer refuses, as root, any path that other
users can change). Exit code 77 when a group can only be skipped on this machine. The machine's
own plist is only ever copied, and its digest is checked at the end.
"""

import hashlib
import os
import plistlib
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

BIN = os.environ.get("IFDENROL", "")
HOOKED = os.environ.get("IFDENROL_HOOKED", "")
REAL = os.environ.get("IFDENROL_SOURCE_PLIST",
                      "/usr/lib/pcsc/drivers/ifd-ccid.bundle/Contents/Info.plist")
KEYS = ("ifdVendorID", "ifdProductID", "ifdFriendlyName")
NOBODY = 65534

USAGE = ('usage: ifdenrol VENDOR_ID PRODUCT_ID "READER NAME" PATH/Info.plist\n'
         '  e.g. ifdenrol 0x1234 0xABCD "My Reader" '
         '/usr/lib/pcsc/drivers/ifd-ccid.bundle/Contents/Info.plist\n')
WRONG_COUNT = "Wrong number of parameters, application will exit now.\n" + USAGE
NOT_FOUND = "Info.plist was not found. Device can not be installed\n"
BAD_VENDOR = "Wrong vendor id, use 0x and 1 to 4 hexadecimal digits. Device can not be installed\n"
BAD_PRODUCT = ("Wrong product id, use 0x and 1 to 4 hexadecimal digits. "
               "Device can not be installed\n")
BAD_NAME = ("Wrong friendly name, use 1 to 200 characters of UTF-8 text without control "
            "characters. Device can not be installed\n")
NO_ARRAYS = ("Info.plist has no ifdVendorID, ifdProductID and ifdFriendlyName arrays of equal "
             "length. Device can not be installed\n")
NOT_WRITTEN = "Info.plist could not be written. Device can not be installed\n"
UNSAFE = ("Info.plist or a folder on its path is not owned by root or can be written by other "
          "users. Device can not be installed\n")


def real_bytes():
    with open(REAL, "rb") as f:
        return f.read()


def success(name):
    return "SUCCESS - device %s was installed\n" % name


def installed(name):
    return "Device %s is already installed\n" % name


def xml_escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def golden(original, vid, pid, name):
    """The expected file: the model's three lines right after each key's <array> line, every
    other line kept; every line, the last one too, ends with a line break."""
    lines = original.decode("utf-8").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    entries = {"ifdVendorID": vid, "ifdProductID": pid, "ifdFriendlyName": xml_escape(name)}
    at = []
    for key, value in entries.items():
        idx = [i for i, l in enumerate(lines) if "<key>%s</key>" % key in l]
        assert len(idx) == 1, key
        at.append((idx[0] + 2, "\t\t<string>%s</string>" % value))
    for pos, line in sorted(at, reverse=True):
        lines.insert(pos, line)
    return ("\n".join(lines) + "\n").encode("utf-8")


def arrays(data):
    d = plistlib.loads(data)
    return d, [d[k] for k in KEYS]


def replace_block(text, key, new_block):
    """Replaces the <array>...</array> after key with new_block (a list of lines)."""
    lines = text.split("\n")
    k = next(i for i, l in enumerate(lines) if "<key>%s</key>" % key in l)
    end = next(i for i in range(k + 1, len(lines)) if lines[i].strip() == "</array>")
    return "\n".join(lines[:k + 1] + new_block + lines[end + 1:])


def single_string(text, key):
    """The key with one <string> instead of an array, the form of a single-reader bundle."""
    lines = text.split("\n")
    k = next(i for i, l in enumerate(lines) if "<key>%s</key>" % key in l)
    return replace_block(text, key, ["\t" + lines[k + 2].strip()])


def wrap_block(text, key, before, after):
    """The key with its array between the lines before and after (a comment, say)."""
    lines = text.split("\n")
    k = next(i for i, l in enumerate(lines) if "<key>%s</key>" % key in l)
    end = next(i for i in range(k + 1, len(lines)) if lines[i].strip() == "</array>")
    return "\n".join(lines[:k] + [before] + lines[k:end + 1] + [after] + lines[end + 1:])


def drop_element(text, key, n):
    lines = text.split("\n")
    k = next(i for i, l in enumerate(lines) if "<key>%s</key>" % key in l)
    del lines[k + 2 + n]
    return "\n".join(lines)


def only_root_can_write(folder):
    """True when the folder and every folder above it are root's and no one else may write."""
    folder = os.path.realpath(folder)
    while True:
        st = os.stat(folder)
        if st.st_uid != 0 or (st.st_mode & 0o022 and not st.st_mode & 0o1000):
            return False
        if folder == "/":
            return True
        folder = os.path.dirname(folder)


def as_user(uid):
    def switch():
        os.setgroups([])
        os.setgid(uid)
        os.setuid(uid)
    return switch


class Base(unittest.TestCase):
    def setUp(self):
        if not BIN or not os.access(BIN, os.X_OK):
            self.fail("IFDENROL does not name the ifdenrol binary")
        if not os.path.isfile(REAL):
            self.skipTest("no driver bundle plist at " + REAL)
        self.original = real_bytes()
        base = os.environ.get("IFDENROL_TMPDIR") if os.geteuid() == 0 else None
        if base is not None and not only_root_can_write(base):
            self.fail("as root the tests need IFDENROL_TMPDIR on a path only root can write, "
                      "not " + base)
        self.tmp = tempfile.mkdtemp(prefix="ifdenrol-", dir=base)
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def run_tool(self, *args, user=None, limit_size=None, hook=None):
        """Runs ifdenrol; as another user when user is given (as root only), with files limited
        to limit_size bytes when given (a full disk); its test build, which runs the executable
        hook at each step, when hook is given."""
        binary = BIN
        if hook is not None:
            binary = HOOKED
            args = (hook,) + args
        if user is not None:
            binary = os.path.join(self.tmp, "ifdenrol-copy")
            if not os.path.exists(binary):
                shutil.copy(BIN, binary)
            os.chmod(self.tmp, 0o755)
        def prepare():
            if limit_size is not None:
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit_size, limit_size))
            if user is not None:
                as_user(user)()
        p = subprocess.run([binary] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=20, preexec_fn=prepare)
        self.assertEqual(p.stderr, b"", "nothing on stderr (sanitizer reports land there)")
        return p.returncode, p.stdout.decode("utf-8", "replace")

    def plist_copy(self, data=None, sub="bundle"):
        folder = os.path.join(self.tmp, sub)
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "Info.plist")
        with open(path, "wb") as f:
            f.write(self.original if data is None else data)
        return path

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def check_refused(self, path, args, expected, **how):
        """Runs ifdenrol, which must refuse with expected and leave path and its folder as they
        were."""
        folder = os.path.dirname(path)
        before = self.read(path) if os.path.isfile(path) and os.access(path, os.R_OK) else None
        ino = os.lstat(path).st_ino if os.path.lexists(path) else None
        listing = sorted(os.listdir(folder))
        rc, out = self.run_tool(*args, **how)
        self.assertEqual((rc, out), (1, expected))
        if before is not None:
            self.assertEqual(self.read(path), before)
        if ino is not None:
            self.assertEqual(os.lstat(path).st_ino, ino)
        self.assertEqual(sorted(os.listdir(folder)), listing, "nothing created or removed")

    def assertInstalledFirst(self, data, vid, pid, name, before):
        """data parses, its arrays are the model followed by the arrays of before."""
        d, (v, p, n) = arrays(data)
        _, (v0, p0, n0) = arrays(before)
        self.assertEqual(len(v), len(p))
        self.assertEqual(len(v), len(n))
        self.assertEqual((v[0], p[0], n[0]), (vid, pid, name))
        self.assertEqual((v[1:], p[1:], n[1:]), (v0, p0, n0))
        return d


class Golden(Base):
    """A successful edit, byte for byte, and the duplicate check."""

    def test_adds_model_first_keeps_other_bytes_mode_owner_and_refuses_a_second_run(self):
        path = self.plist_copy()
        os.chmod(path, 0o640)
        # As root the file must be root's; its group is still carried over.
        owner = (0, 4322) if os.geteuid() == 0 else (os.getuid(), os.getgid())
        os.chown(path, *owner)
        _, (v0, _, _) = arrays(self.original)
        self.assertGreater(len(v0), 100)

        old_ino = os.stat(path).st_ino
        rc, out = self.run_tool("0x1234", "0xAbCd", "Zet Reader 1", path)
        self.assertEqual((rc, out), (0, success("Zet Reader 1")))
        after = self.read(path)
        self.assertEqual(after, golden(self.original, "0x1234", "0xAbCd", "Zet Reader 1"))
        self.assertInstalledFirst(after, "0x1234", "0xAbCd", "Zet Reader 1", self.original)
        st = os.stat(path)
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o640)
        self.assertEqual((st.st_uid, st.st_gid), owner)
        self.assertNotEqual(st.st_ino, old_ino, "a new file renamed over the old, not rewritten")
        self.assertEqual(os.listdir(os.path.dirname(path)), ["Info.plist"], "no temporary left")

        # The same pair again, under any name: refused, the file not even rewritten.
        for name in ("Zet Reader 1", "Another name"):
            with self.subTest(name=name):
                rc, out = self.run_tool("0x1234", "0xAbCd", name, path)
                self.assertEqual((rc, out), (1, installed(name)))
                self.assertEqual(self.read(path), after)
                self.assertEqual(os.stat(path).st_ino, st.st_ino)

    def test_names_are_escaped_and_cannot_add_keys(self):
        names = [
            "</string><key>CFBundleExecutable</key><string>evil",
            "</string></array><array><string>x",
            "A & B <C> D",
            "&amp; stays literal &#x41;",
            "\"quoted\" 'single' ]]> --> <!--",
            "\u00e9" * 200,                     # 200 characters, 400 bytes
            "\u20ac\U0001F4B3 Kartenleser",
            "x" * 200,
        ]
        d0, _ = arrays(self.original)
        for i, name in enumerate(names):
            with self.subTest(name=name[:40]):
                path = self.plist_copy(sub="n%d" % i)
                rc, out = self.run_tool("0x0001", "0x0002", name, path)
                self.assertEqual((rc, out), (0, success(name)))
                after = self.read(path)
                self.assertEqual(after, golden(self.original, "0x0001", "0x0002", name))
                d = self.assertInstalledFirst(after, "0x0001", "0x0002", name, self.original)
                self.assertEqual(sorted(d), sorted(d0))
                self.assertEqual(d["CFBundleExecutable"], d0["CFBundleExecutable"])

    def test_duplicate_means_both_ids_at_one_position(self):
        _, (v, p, _) = arrays(self.original)
        pairs = set(zip(v, p))
        # A vendor of the list that is never paired with the product at position 3.
        other = next(x for x in v if (x, p[3]) not in pairs)
        cases = [
            ("first position", v[0], p[0], True),
            ("position 3", v[3], p[3], True),
            ("last position", v[-1], p[-1], True),
            ("product of position 3, another vendor", other, p[3], False),
            ("vendor of position 3, unknown product", v[3], "0xFEDC", False),
            # Ids are numbers: any spelling of a listed pair is that pair.
            ("other case of the hex digits", v[3].lower(), p[3].lower(), True),
            ("no leading zeros", "0x%X" % int(v[3], 16), "0x%X" % int(p[3], 16), True),
            ("lower case, no leading zeros", "0x%x" % int(v[0], 16), "0x%x" % int(p[0], 16),
             True),
            ("other spelling of another vendor", "0x%x" % int(other, 16), p[3], False),
        ]
        for label, vid, pid, listed in cases:
            with self.subTest(label):
                path = self.plist_copy(sub=label.replace(" ", "_").replace(",", ""))
                rc, out = self.run_tool(vid, pid, "Model", path)
                if listed:
                    self.assertEqual((rc, out), (1, installed("Model")))
                    self.assertEqual(self.read(path), self.original)
                else:
                    self.assertEqual((rc, out), (0, success("Model")))
                    self.assertEqual(self.read(path), golden(self.original, vid, pid, "Model"))

    def test_listed_ids_spelled_otherwise_in_the_file(self):
        """The file's own spelling of an id does not matter either; a new entry is written as
        it was given."""
        text = self.original.decode("utf-8")
        _, (v, p, _) = arrays(self.original)
        lines = text.split("\n")
        kv = next(i for i, l in enumerate(lines) if "<key>ifdVendorID</key>" in l)
        kp = next(i for i, l in enumerate(lines) if "<key>ifdProductID</key>" in l)
        lines[kv + 2 + 3] = "\t\t<string>0x%x</string>" % int(v[3], 16)
        lines[kp + 2 + 3] = "\t\t<string>0X%06X</string>" % int(p[3], 16)
        data = "\n".join(lines).encode("utf-8")
        path = self.plist_copy(data)
        rc, out = self.run_tool(v[3], p[3], "Model", path)
        self.assertEqual((rc, out), (1, installed("Model")))
        self.assertEqual(self.read(path), data)
        rc, out = self.run_tool(v[3], "0x0fEd", "Model", path)
        self.assertEqual((rc, out), (0, success("Model")))
        self.assertEqual(self.read(path), golden(data, v[3], "0x0fEd", "Model"))

    def test_blank_lines_long_lines_other_indentation_and_missing_last_line_break(self):
        text = self.original.decode("utf-8")
        _, (v, p, n) = arrays(self.original)
        # A blank line in the vendor and product arrays: it must not match every vendor.
        text = text.replace("\t<key>ifdVendorID</key>\n\t<array>\n",
                            "\t<key>ifdVendorID</key>\n\t<array>\n\n", 1)
        text = text.replace("\t<key>ifdProductID</key>\n\t<array>\n",
                            "\t<key>ifdProductID</key>\n\t<array>\n   \n", 1)
        # A name line far over 1023 characters stays one line.
        long_name = "L" * 3000
        text = text.replace("\t\t<string>%s</string>\n" % n[5],
                            "\t\t<string>%s</string>\n" % long_name, 1)
        # A '>' written as plain text, as XML allows, is an ordinary name.
        text = text.replace("\t\t<string>%s</string>\n" % n[8],
                            "\t\t<string>Reader > Model</string>\n", 1)
        # Position 7 indented with blanks, or ended with CR LF, is still position 7.
        lines = text.split("\n")
        kv = next(i for i, l in enumerate(lines) if "<key>ifdVendorID</key>" in l)
        kp = next(i for i, l in enumerate(lines) if "<key>ifdProductID</key>" in l)
        lines[kv + 3 + 7] = "    " + lines[kv + 3 + 7].strip()  # +1 for the blank line
        lines[kp + 3 + 7] = lines[kp + 3 + 7] + "\r"
        text = "\n".join(lines).rstrip("\n")                 # no line break at the end
        data = text.encode("utf-8")

        path = self.plist_copy(data, sub="listed")
        rc, out = self.run_tool(v[7], p[7], "Model", path)
        self.assertEqual((rc, out), (1, installed("Model")))
        self.assertEqual(self.read(path), data)

        other = next(x for x in v if (x, p[0]) not in set(zip(v, p)))
        path = self.plist_copy(data, sub="added")
        rc, out = self.run_tool(other, p[0], "Model", path)
        self.assertEqual((rc, out), (0, success("Model")))
        after = self.read(path)
        self.assertEqual(after, golden(data, other, p[0], "Model"))
        self.assertTrue(after.endswith(b"</plist>\n"))
        d, (v1, _, n1) = arrays(after)
        self.assertEqual((n1[6], n1[9]), (long_name, "Reader > Model"))
        self.assertEqual(len(v1), len(v) + 1)

    def test_copies_in_comments_and_cdata_are_left_alone(self):
        """A commented-out or CDATA copy of the arrays beside the real ones is text: the model
        goes into the real arrays, the copies stay as they were."""
        text = self.original.decode("utf-8")
        lines = text.split("\n")
        first = next(i for i, l in enumerate(lines) if "<key>ifdVendorID</key>" in l)
        copy = []
        for key in KEYS:
            k = next(i for i, l in enumerate(lines) if "<key>%s</key>" % key in l)
            end = next(i for i in range(k + 1, len(lines)) if lines[i].strip() == "</array>")
            copy += lines[k:end + 1]
        self.assertFalse(any("--" in l for l in copy))
        cases = [
            ("comment", ["\t<!-- the list as shipped"] + copy + ["\t-->"]),
            ("comment on the key's line", ["\t<!-- " + copy[0]] + copy[1:] + ["\t-->"]),
            ("cdata", ["\t<key>Shipped</key>", "\t<string><![CDATA["] + copy + ["]]></string>"]),
        ]
        name = "Reader -- <two> ]]> & more"
        for label, block in cases:
            with self.subTest(label):
                data = "\n".join(lines[:first] + block + lines[first:]).encode("utf-8")
                path = self.plist_copy(data, sub=label.replace(" ", "_").replace("'", ""))
                rc, out = self.run_tool("0x0ABC", "0x0DEF", name, path)
                self.assertEqual((rc, out), (0, success(name)))
                after = self.read(path)
                self.assertInstalledFirst(after, "0x0ABC", "0x0DEF", name, data)
                added = ["\t\t<string>%s</string>" % x
                         for x in ("0x0ABC", "0x0DEF", xml_escape(name))]
                kept = [l for l in after.decode("utf-8").split("\n") if l not in added]
                self.assertTrue(data.endswith(b"\n"))
                self.assertEqual(kept, data.decode("utf-8").split("\n"))
                self.assertEqual(len(kept), len(after.decode("utf-8").split("\n")) - 3)

    def test_arrays_in_any_order_and_empty_arrays(self):
        """Each array gets its own entry wherever it stands; the insertion must not shift
        another array's position."""
        lines = self.original.decode("utf-8").split("\n")
        spans = {}
        for key in KEYS:
            k = next(i for i, l in enumerate(lines) if "<key>%s</key>" % key in l)
            end = next(i for i in range(k + 1, len(lines)) if lines[i].strip() == "</array>")
            spans[key] = (k, end + 1)
        blocks = {key: lines[a:b] for key, (a, b) in spans.items()}
        rest = list(lines)
        for a, b in sorted(spans.values(), reverse=True):
            del rest[a:b]
        first = min(a for a, _ in spans.values())
        executable = next(i for i, l in enumerate(rest) if "<key>CFBundleExecutable</key>" in l)
        self.assertLess(executable, first)

        def layout(order, empty=False, apart=()):
            """The arrays in the given order where the first stood, those in apart before the
            bundle's executable key."""
            def block(key):
                return (["\t<key>%s</key>" % key, "\t<array>", "\t</array>"] if empty
                        else blocks[key])
            out = list(rest)
            out[first:first] = [l for k in order if k not in apart for l in block(k)]
            out[executable:executable] = [l for k in apart for l in block(k)]
            return "\n".join(out).encode("utf-8")

        vendor, product, name = KEYS
        cases = [
            ("names, vendors, products", layout((name, vendor, product))),
            ("products, names, vendors", layout((product, name, vendor))),
            ("names apart from the other two", layout(KEYS, apart=(name,))),
            ("three empty arrays", layout(KEYS, empty=True)),
        ]
        for label, data in cases:
            with self.subTest(label):
                path = self.plist_copy(data, sub=label.replace(" ", "_").replace(",", ""))
                rc, out = self.run_tool("0x0ABC", "0x0DEF", "Ordered & Reader", path)
                self.assertEqual((rc, out), (0, success("Ordered & Reader")))
                after = self.read(path)
                self.assertTrue(after == golden(data, "0x0ABC", "0x0DEF", "Ordered & Reader"),
                                "the model's lines right after each <array>, nothing else")
                self.assertInstalledFirst(after, "0x0ABC", "0x0DEF", "Ordered & Reader", data)


class Refusals(Base):
    """Every refusal prints its message, exits 1 and leaves the file as it was."""

    def test_arguments(self):
        ok = ["0x072F", "0x90CC", "Reader"]
        bad_ids = ["", "1234", "0X12", "0x", "0x12345", "0xG1", " 0x12", "0x12 ", "0x-1",
                   "0x12</string>", "0x1\n", "x12"]
        bad_names = ["", "two\nlines", "tab\there", "cr\r", "nul\x01", "del\x7f", "c1\u0085",
                     "x" * 201, "\u00e9" * 201]
        bad_utf8 = [b"\xff", b"abc\xc3", b"\xc0\xbc", b"\xed\xa0\x80", b"\xf4\x90\x80\x80",
                    b"\xef\xbf\xbf"]
        cases = [("no arguments", [], WRONG_COUNT),
                 ("one", ok[:1], WRONG_COUNT),
                 ("three", ok, WRONG_COUNT),
                 ("five", ok + ["PATH", "extra"], WRONG_COUNT)]
        cases += [("vendor %r" % b, [b, ok[1], ok[2], "PATH"], BAD_VENDOR) for b in bad_ids]
        cases += [("product %r" % b, [ok[0], b, ok[2], "PATH"], BAD_PRODUCT) for b in bad_ids]
        cases += [("name %r" % b[:8], [ok[0], ok[1], b, "PATH"], BAD_NAME)
                  for b in bad_names + bad_utf8]
        for label, args, expected in cases:
            with self.subTest(label):
                path = self.plist_copy()
                args = [path if a == "PATH" else a for a in args]
                self.check_refused(path, args, expected)

    def test_help_prints_the_usage(self):
        for flag in ("--help", "-h"):
            with self.subTest(flag):
                self.assertEqual(self.run_tool(flag), (0, USAGE))

    def test_files_that_cannot_be_read_or_written(self):
        base = self.plist_copy()
        folder = os.path.dirname(base)
        os.mkdir(os.path.join(folder, "Contents"))
        os.symlink("gone.plist", os.path.join(folder, "dangling"))
        os.mkfifo(os.path.join(folder, "fifo"))
        cases = [("missing", "missing.plist"), ("directory", "Contents"),
                 ("dangling link", "dangling"), ("fifo", "fifo")]
        for label, name in cases:
            with self.subTest(label):
                self.check_refused(base, ["0x1", "0x2", "R", os.path.join(folder, name)],
                                   NOT_FOUND)

        # Unreadable and unwritable need a user without root's rights.
        user = NOBODY if os.geteuid() == 0 else None
        with self.subTest("unreadable"):
            path = self.plist_copy(sub="unreadable")
            os.chmod(path, 0)
            os.chmod(os.path.dirname(path), 0o755)
            self.check_refused(path, ["0x1", "0x2", "R", path], NOT_FOUND, user=user)
            os.chmod(path, 0o644)
            self.assertEqual(self.read(path), self.original)
        with self.subTest("folder not writable"):
            path = self.plist_copy(sub="readonly")
            os.chmod(path, 0o666)
            os.chmod(os.path.dirname(path), 0o555)
            self.check_refused(path, ["0x1", "0x2", "R", path], NOT_WRITTEN, user=user)
            os.chmod(os.path.dirname(path), 0o755)
        with self.subTest("disk full while writing"):
            path = self.plist_copy(sub="full")
            self.check_refused(path, ["0x1", "0x2", "R", path], NOT_WRITTEN, limit_size=4096)

    def test_files_without_three_equal_arrays(self):
        text = self.original.decode("utf-8")
        _, (v, p, n) = arrays(self.original)
        vendor_block = text[text.index("\t<key>ifdVendorID</key>"):
                            text.index("\t<key>ifdProductID</key>")]
        minimal = ('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<dict>\n'
                   "\t<key>CFBundleExecutable</key>\n\t<string>libccid.so</string>\n"
                   "</dict>\n</plist>\n")
        single = text
        commented = text
        for key in KEYS:
            single = single_string(single, key)
            commented = wrap_block(commented, key, "<!--", "-->")
        # The three arrays moved into the internal subset of the document type declaration.
        rest, blocks = text.split("\n"), []
        for key in KEYS:
            k = next(i for i, l in enumerate(rest) if "<key>%s</key>" % key in l)
            end = next(i for i in range(k + 1, len(rest)) if rest[i].strip() == "</array>")
            blocks += rest[k:end + 1]
            del rest[k:end + 1]
        doctype = next(i for i, l in enumerate(rest) if l.startswith("<!DOCTYPE"))
        rest[doctype:doctype + 1] = [rest[doctype][:-1] + " ["] + blocks + ["]>"]
        doctype_subset = "\n".join(rest)
        cases = [
            ("single string form of all three", single),
            ("single string form of the vendor", single_string(text, "ifdVendorID")),
            ("single string form of the product", single_string(text, "ifdProductID")),
            ("single string form of the name", single_string(text, "ifdFriendlyName")),
            ("a name short", drop_element(text, "ifdFriendlyName", 10)),
            ("a vendor short", drop_element(text, "ifdVendorID", 0)),
            ("none of the keys", minimal),
            ("empty file", ""),
            ("vendor key twice", text.replace(vendor_block, vendor_block + vendor_block, 1)),
            ("other element in an array", text.replace(
                "\t\t<string>%s</string>\n" % n[2], "\t\t<integer>2</integer>\n", 1)),
            ("array never closed", text[:text.rindex("\t</array>")]),
            ("two keys before one array", text.replace(
                "\t<key>ifdProductID</key>\n", "", 1).replace(
                "\t<key>ifdVendorID</key>", "\t<key>ifdVendorID</key><key>ifdProductID</key>", 1)),
            ("key and array on one line", text.replace(
                "\t<key>ifdProductID</key>\n\t<array>", "\t<key>ifdProductID</key><array>", 1)),
            # The arrays only as text: editing there would add no reader, and a name with
            # "--" would end the comment.
            ("all three inside comments", commented),
            ("the vendor inside a comment", wrap_block(text, "ifdVendorID", "<!--", "-->")),
            ("the arrays inside CDATA", commented.replace(
                "<!--", "<key>Notes</key><string><![CDATA[").replace("-->", "]]></string>")),
            ("the arrays inside a processing instruction", commented.replace(
                "<!--", "<?notes").replace("-->", "?>")),
            ("the arrays inside the document type", doctype_subset),
            ("a comment opened after the key", text.replace(
                "\t<key>ifdProductID</key>\n", "\t<key>ifdProductID</key> <!--\n", 1).replace(
                "\t<key>ifdFriendlyName</key>", "-->\t<key>ifdFriendlyName</key>", 1)),
        ]
        for label, data in cases:
            with self.subTest(label):
                path = self.plist_copy(data.encode("utf-8"), sub=label.replace(" ", "_"))
                self.check_refused(path, ["0x1234", "0x5678", "Reader -- B", path], NO_ARRAYS)


class Symlink(Base):
    """A linked plist (the machine's own is one) is edited at its target; the link stays."""

    def test_link_stays_a_link(self):
        layouts = [
            # bundle/Contents/Info.plist -> ../../etc/libccid_Info.plist, as on the machine
            ("relative", [("usr/Contents/Info.plist", "../../etc/libccid_Info.plist")]),
            # a chain of two absolute links
            ("chain", [("a/Info.plist", "{tmp}/b/next.plist"),
                       ("b/next.plist", "{tmp}/etc/libccid_Info.plist")]),
        ]
        for label, links in layouts:
            with self.subTest(label):
                root = os.path.join(self.tmp, label)
                target = os.path.join(root, "etc", "libccid_Info.plist")
                os.makedirs(os.path.dirname(target))
                with open(target, "wb") as f:
                    f.write(self.original)
                os.chmod(target, 0o604)
                for link, dest in links:
                    link = os.path.join(root, link)
                    os.makedirs(os.path.dirname(link), exist_ok=True)
                    os.symlink(dest.format(tmp=root), link)
                entry = os.path.join(root, links[0][0])

                rc, out = self.run_tool("0x4242", "0x0001", "Linked Reader", entry)
                self.assertEqual((rc, out), (0, success("Linked Reader")))
                for link, dest in links:
                    link = os.path.join(root, link)
                    self.assertTrue(os.path.islink(link))
                    self.assertEqual(os.readlink(link), dest.format(tmp=root))
                    self.assertEqual([x for x in os.listdir(os.path.dirname(link))
                                      if x.startswith(".")], [])
                self.assertEqual(self.read(target),
                                 golden(self.original, "0x4242", "0x0001", "Linked Reader"))
                self.assertEqual(os.listdir(os.path.dirname(target)), ["libccid_Info.plist"])
                self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o604)


class RootPaths(Base):
    """As root the file is reached through descriptors of folders only root can change: a folder
    swapped for a link during the run cannot redirect the edit, and a path that another user
    could change is refused."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("needs root")
        if not HOOKED or not os.access(HOOKED, os.X_OK):
            self.fail("IFDENROL_HOOKED does not name the test build of ifdenrol")

    def test_folder_swapped_for_a_link_during_the_run(self):
        # At "resolved" the path text is known and nothing is open; at "read" the file is read
        # and nothing is written.
        cases = [("resolved", 1, NOT_FOUND), ("read", 0, success("Model"))]
        for step, code, expected in cases:
            with self.subTest(step):
                root = os.path.join(self.tmp, step)
                victim = os.path.join(root, "victim")
                os.makedirs(victim)
                victim_file = os.path.join(victim, "Info.plist")
                with open(victim_file, "wb") as f:
                    f.write(self.original)
                # The file the attacker prepared: one reader of their choosing.
                chosen = replace_block(self.original.decode("utf-8"), "ifdVendorID",
                                       ["\t<array>", "\t</array>"])
                chosen = replace_block(chosen, "ifdProductID", ["\t<array>", "\t</array>"])
                chosen = replace_block(chosen, "ifdFriendlyName",
                                       ["\t<array>", "\t</array>"]).encode("utf-8")
                folder = os.path.join(root, "bundle")
                os.makedirs(folder)
                path = os.path.join(folder, "Info.plist")
                with open(path, "wb") as f:
                    f.write(chosen)
                hook = os.path.join(root, "swap.sh")
                with open(hook, "w") as f:
                    f.write('#!/bin/sh\n[ "$1" = %s ] || exit 0\nmv "%s" "%s.old"\n'
                            'ln -s "%s" "%s"\n' % (step, folder, folder, victim, folder))
                os.chmod(hook, 0o700)
                victim_ino = os.stat(victim_file).st_ino

                rc, out = self.run_tool("0x0ABC", "0x0DEF", "Model", path, hook=hook)
                self.assertEqual((rc, out), (code, expected))
                self.assertTrue(os.path.islink(folder), "the hook swapped the folder")
                self.assertEqual(self.read(victim_file), self.original)
                self.assertEqual(os.stat(victim_file).st_ino, victim_ino)
                self.assertEqual(os.listdir(victim), ["Info.plist"])
                edited = self.read(os.path.join(folder + ".old", "Info.plist"))
                self.assertEqual(edited, chosen if code else
                                 golden(chosen, "0x0ABC", "0x0DEF", "Model"))

    def test_paths_other_users_can_change_are_refused(self):
        user = 4321
        cases = [
            # (label, file owner, file mode, folder owner, folder mode, upper owner, upper mode)
            ("file of another user", user, 0o644, 0, 0o755, 0, 0o755),
            ("file the group can write", 0, 0o664, 0, 0o755, 0, 0o755),
            ("file others can write", 0, 0o646, 0, 0o755, 0, 0o755),
            ("folder of another user", 0, 0o644, user, 0o755, 0, 0o755),
            ("folder the group can write", 0, 0o644, 0, 0o775, 0, 0o755),
            ("folder others can write", 0, 0o644, 0, 0o757, 0, 0o755),
            ("upper folder of another user", 0, 0o644, 0, 0o755, user, 0o755),
            ("upper folder open to all without the sticky bit", 0, 0o644, 0, 0o755, 0, 0o777),
            ("folder below a sticky one of another user", 0, 0o644, 0, 0o755, user, 0o1777),
        ]
        for label, fuid, fmode, duid, dmode, uuid, umode in cases:
            with self.subTest(label):
                upper = os.path.join(self.tmp, label.replace(" ", "_").replace(",", ""))
                path = self.plist_copy(sub=os.path.join(os.path.basename(upper), "Contents"))
                os.chown(path, fuid, 0)
                os.chmod(path, fmode)
                os.chown(os.path.dirname(path), duid, 0)
                os.chmod(os.path.dirname(path), dmode)
                os.chown(upper, uuid, 0)
                os.chmod(upper, umode)
                self.check_refused(path, ["0x0ABC", "0x0DEF", "Model", path], UNSAFE)

        with self.subTest("a link to a folder of another user"):
            path = self.plist_copy(sub="theirs")
            os.chown(os.path.dirname(path), user, user)
            link = os.path.join(self.tmp, "linked")
            os.makedirs(link)
            os.symlink(path, os.path.join(link, "Info.plist"))
            self.check_refused(path, ["0x0ABC", "0x0DEF", "Model",
                                      os.path.join(link, "Info.plist")], UNSAFE)

        with self.subTest("a root folder in a sticky folder open to all, like tmp"):
            upper = os.path.join(self.tmp, "sticky")
            path = self.plist_copy(sub=os.path.join("sticky", "Contents"))
            os.chmod(upper, 0o1777)
            rc, out = self.run_tool("0x0ABC", "0x0DEF", "Model", path)
            self.assertEqual((rc, out), (0, success("Model")))

        with self.subTest("not checked for other users"):
            path = self.plist_copy(sub="nobody")
            os.chown(path, NOBODY, NOBODY)
            os.chown(os.path.dirname(path), NOBODY, NOBODY)
            os.chmod(os.path.dirname(path), 0o777)
            rc, out = self.run_tool("0x0ABC", "0x0DEF", "Model", path, user=NOBODY)
            self.assertEqual((rc, out), (0, success("Model")))


# Started inside a private mount namespace: pcscd with the given plist bind-mounted over the
# bundle's, its own /run/pcscd, and an empty reader folder. The bundles are parsed right after
# "daemon ready"; a parse error is logged within a millisecond, so one second is ample.
NAMESPACE_SCRIPT = r"""
set -e
T=$1; PLIST=$2; BUNDLE=$3; PCSCD=$4
mkdir -p "$T/run" "$T/readers.d"
if [ -d /run/pcscd ]; then mount --bind "$T/run" /run/pcscd
else mount -t tmpfs ifdenrol-run /run; mkdir /run/pcscd; fi
mount --bind "$PLIST" "$BUNDLE"
cmp -s "$PLIST" "$BUNDLE"
"$PCSCD" -f -d -c "$T/readers.d" > "$T/pcscd.log" 2>&1 &
pid=$!
i=0
while [ $i -lt 50 ] && ! grep -q 'daemon ready' "$T/pcscd.log"; do sleep 0.1; i=$((i+1)); done
i=0
while [ $i -lt 10 ] && ! grep -q 'Error parsing' "$T/pcscd.log"; do sleep 0.1; i=$((i+1)); done
kill -KILL $pid
wait $pid || true
"""


class Pcscd(Base):
    """pcscd still loads the CCID driver from an edited plist."""

    def setUp(self):
        super().setUp()
        self.pcscd = shutil.which("pcscd", path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
        if os.geteuid() != 0 or not shutil.which("unshare") or not self.pcscd:
            self.skipTest("needs root, unshare and pcscd")

    def pcscd_log(self, plist):
        t = tempfile.mkdtemp(dir=self.tmp)
        p = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                            NAMESPACE_SCRIPT, "sh", t, plist, REAL, self.pcscd],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
        self.assertEqual(p.returncode, 0, p.stdout.decode("utf-8", "replace"))
        with open(os.path.join(t, "pcscd.log"), encoding="utf-8", errors="replace") as f:
            log = f.read()
        self.assertIn("daemon ready", log)
        return log

    def test_edited_plist_parses_and_a_broken_one_does_not(self):
        path = self.plist_copy(sub="edited")
        rc, out = self.run_tool("0x1234", "0x5678", "Zet <Bench> & Reader", path)
        self.assertEqual((rc, out), (0, success("Zet <Bench> & Reader")))
        log = self.pcscd_log(path)
        self.assertNotIn("Error parsing", log)

        # The probe sees a broken bundle: arrays of unequal length.
        broken = drop_element(self.original.decode("utf-8"), "ifdFriendlyName", 0)
        log = self.pcscd_log(self.plist_copy(broken.encode("utf-8"), sub="broken"))
        self.assertIn("Error parsing", log)


def main():
    digest = hashlib.sha256(real_bytes()).hexdigest() if os.path.isfile(REAL) else None
    prog = unittest.main(exit=False, verbosity=2)
    result = prog.result
    if digest is not None and hashlib.sha256(real_bytes()).hexdigest() != digest:
        print("the machine's driver plist changed during the tests", file=sys.stderr)
        sys.exit(1)
    if not result.wasSuccessful():
        sys.exit(1)
    if result.testsRun and len(result.skipped) == result.testsRun:
        sys.exit(77)
    sys.exit(0)


if __name__ == "__main__":
    main()
