#!/usr/bin/env python3
"""The code signature check (scripts/check_macho_signature.py) and the x86_64 signer
(scripts/sign_macho.py), on macOS binaries as the release makes them and as they may be spoilt.

Usage: macho_signature_test.py SOURCE_DIR WORK_DIR

Binaries that Zig links for arm64 (signed by its linker) and x86_64 (signed by sign_macho.py
after the link), stripped by the linker (-s) or not, thin and merged into a universal file by
llvm-lipo, must pass the check; each edit after signing in the table below must fail it, naming
the slice and, for a change to the bytes, the page that no longer matches. The signer must also
sign as Zig's linker signs: an arm64 binary of Zig's with its signature taken off, signed again
in arm64's 16 KiB pages, comes back byte for byte. A small executable laid out here by hand runs
the same table where there is no Zig. Exits 77 (skipped) when Zig or llvm-lipo is missing,
after the part that needs neither.
"""
import hashlib
import io
import os
import shutil
import struct
import subprocess
import sys
import tarfile

source, work = sys.argv[1:3]
sys.path.insert(0, os.path.join(source, "scripts"))
import check_macho_signature as check  # noqa: E402
import sign_macho  # noqa: E402

LC_SEGMENT_64 = 0x19
failures = []


def expect(condition, what):
    print(("ok: " if condition else "FAILED: ") + what)
    if not condition:
        failures.append(what)


def load_commands(data):
    """Each load command of a thin Mach-O as (offset, command, size)."""
    ncmds = struct.unpack_from("<I", data, 16)[0]
    found, offset = [], 32
    for _ in range(ncmds):
        command, size = struct.unpack_from("<II", data, offset)
        found.append((offset, command, size))
        offset += size
    return found


def text_offset(data):
    """The file offset of the __text section, where the code is."""
    for offset, command, _ in load_commands(data):
        if command == LC_SEGMENT_64:
            for index in range(struct.unpack_from("<I", data, offset + 64)[0]):
                section = offset + 72 + 80 * index
                if data[section:section + 16].rstrip(b"\0") == b"__text":
                    return struct.unpack_from("<I", data, section + 48)[0]
    raise AssertionError("no __text section")


def signature_of(data):
    return check.code_signature_command(data)


def page_size(data):
    offset, _ = signature_of(data)
    return 1 << data[offset + 20 + 39]  # the CodeDirectory's pageSize, after the SuperBlob's index


def flip(data, at):
    spoilt = bytearray(data)
    spoilt[at] ^= 0x01
    return bytes(spoilt)


def without_signature_command(data):
    """As a tool that drops the signature's load command but leaves its bytes would leave it."""
    spoilt = bytearray(data)
    for offset, command, size in load_commands(data):
        if command == check.LC_CODE_SIGNATURE:
            ncmds, sizeofcmds = struct.unpack_from("<II", data, 16)
            tail_end = 32 + sizeofcmds
            spoilt[offset:tail_end] = data[offset + size:tail_end] + bytes(size)
            struct.pack_into("<II", spoilt, 16, ncmds - 1, sizeofcmds - size)
            return bytes(spoilt)
    raise AssertionError("no LC_CODE_SIGNATURE")


def signature_command_sized(data, size):
    """With the signature's load command's size field saying `size`, its bytes as they are."""
    spoilt = bytearray(data)
    for offset, command, _ in load_commands(data):
        if command == check.LC_CODE_SIGNATURE:
            struct.pack_into("<I", spoilt, offset + 4, size)
            return bytes(spoilt)
    raise AssertionError("no LC_CODE_SIGNATURE")


def forged(data, flags=None, page_shift=None, ident_offset=None, blobs=(), slots=None):
    """`data` signed again as its signature stands but for the changes given, every page hash
    made to match: as a signer that wrote a field wrong would leave it. `blobs` are (slot, blob)
    added to the SuperBlob, `slots` the hashes of the special slots (by default each blob's)."""
    offset, _ = signature_of(data)
    signature = data[offset:]
    at = struct.unpack_from(">I", signature, 16)[0]  # the CodeDirectory, first in the index
    (_, length, _, old_flags, hash_offset, old_ident, special, _, _, _, _, _,
     old_shift) = struct.unpack_from(">IIIIIIIIIBBBB", signature, at)
    directory = signature[at:at + length]
    header = bytearray(directory[:old_ident])
    ident = directory[old_ident:hash_offset - 32 * special]
    if slots is None:
        slots = {slot: hashlib.sha256(blob).digest() for slot, blob in blobs}
    special = max(slots, default=0)
    page = 1 << (old_shift if page_shift is None else page_shift)
    pages = -(-offset // page)
    length = len(header) + len(ident) + 32 * (special + pages)
    size = 12 + 8 * (1 + len(blobs)) + length + sum(len(blob) for _, blob in blobs)
    space = sign_macho.align(size, 8)
    body = bytearray(data[:offset])
    for command_at, command, _ in load_commands(data):
        if command == check.LC_CODE_SIGNATURE:
            struct.pack_into("<I", body, command_at + 12, space)
    struct.pack_into(">I", header, 4, length)
    struct.pack_into(">III", header, 12, old_flags if flags is None else flags,
                     len(header) + len(ident) + 32 * special,
                     len(header) if ident_offset is None else ident_offset)
    struct.pack_into(">II", header, 24, special, pages)
    header[39] = page.bit_length() - 1
    hashes = b"".join(hashlib.sha256(bytes(body[start:start + page])).digest()
                      for start in range(0, offset, page))
    directory = (bytes(header) + ident +
                 b"".join(slots.get(slot, bytes(32)) for slot in range(special, 0, -1)) + hashes)
    index, placed, at = b"", b"", 12 + 8 * (1 + len(blobs)) + length
    for slot, blob in blobs:
        index += struct.pack(">II", slot, at)
        placed += blob
        at += len(blob)
    superblob = (struct.pack(">IIIII", check.CSMAGIC_EMBEDDED_SIGNATURE, size, 1 + len(blobs), 0,
                             12 + 8 * (1 + len(blobs))) + index + directory + placed)
    return bytes(body) + superblob + bytes(space - size)


ENTITLEMENTS = (struct.pack(">II", 0xFADE7171, 8 + 9) + b"<plist/>\n")
REQUIREMENTS = struct.pack(">III", 0xFADE0C01, 12, 0)  # a requirement set of none


def page_rows(data):
    """Pages of each size a signer might write, and whether the slice's CPU takes them."""
    if struct.unpack_from("<I", data, 4)[0] == 0x01000007:
        return [(12, None), (14, "pages are 2^14 bytes, not the 2^12"), (16, "pages are 2^16")]
    return [(12, None), (14, None), (16, "pages are 2^16 bytes, not the 2^12 or 2^14")]


# Each edit after signing, and the words the check must fail with (None: it must pass). `page`
# stands for the page the edit falls in.
def edits(data):
    code = text_offset(data)
    signature, _ = signature_of(data)
    header_page = "page 0 "
    directory_length = struct.unpack_from(">I", forged(data), signature + 24)[0]
    first_hash = struct.unpack_from(">I", data, signature + 20 + 16)[0]  # the CodeDirectory's
    return [
        ("as linked and signed", data, None),
        ("a byte of its code changed", flip(data, code + 3),
         f"page {(code + 3) // page_size(data)} "),
        ("a byte of its Mach-O header changed (its flags)", flip(data, 24), header_page),
        ("the last byte before the signature changed", flip(data, signature - 1),
         f"page {(signature - 1) // page_size(data)} "),
        ("a hash in the signature changed", flip(data, signature + 20 + first_hash),
         "does not match"),
        ("the signature's load command taken out", without_signature_command(data),
         "no code signature"),
        ("cut short inside its signature", data[:signature + 30], "runs past the end"),
        ("the signature's load command's size given as 8",
         signature_command_sized(data, 8), "LC_CODE_SIGNATURE has the size 8, not 16"),
        # Signed again, each page hash matching, with a field the kernel refuses.
        ("signed again as it was", forged(data), None),
        ("signed again without CS_ADHOC", forged(data, flags=sign_macho.CS_LINKER_SIGNED),
         "lack CS_ADHOC"),
        ("signed again, its identifier placed just past the CodeDirectory",
         forged(data, ident_offset=directory_length), "identifier (at "),
        *((f"signed again in pages of 2^{shift} bytes", forged(data, page_shift=shift), words)
          for shift, words in page_rows(data)),
        ("signed again with entitlements and their hash", forged(data, blobs=[(5, ENTITLEMENTS)]),
         None),
        ("signed again with entitlements, their slot zero",
         forged(data, blobs=[(5, ENTITLEMENTS)], slots={5: bytes(32)}),
         "no hash in special slot 5"),
        ("signed again with entitlements and no special slot",
         forged(data, blobs=[(5, ENTITLEMENTS)], slots={}), "no hash in special slot 5"),
        ("signed again with the entitlements' hash and no entitlements",
         forged(data, slots={5: hashlib.sha256(ENTITLEMENTS).digest()}),
         "special slot 5 holds a hash"),
        ("signed again with requirements and their hash", forged(data, blobs=[(2, REQUIREMENTS)]),
         None),
        ("signed again with requirements and another hash",
         forged(data, blobs=[(2, REQUIREMENTS)], slots={2: hashlib.sha256(b"x").digest()}),
         "blob 2 does not match"),
        ("signed again with a requirements hash and no requirements",
         forged(data, slots={2: hashlib.sha256(REQUIREMENTS).digest()}),
         "special slot 2 holds a hash"),
    ]


def check_table(name, data, arch):
    for what, spoilt, words in edits(data):
        faults = check.signature_faults(spoilt)
        if words is None:
            expect(faults == [], f"{name}, {what}: passes ({faults})")
        else:
            expect(len(faults) == 1 and faults[0].startswith(f"slice {arch}: ") and
                   words in faults[0], f"{name}, {what}: refused with '{words.strip()}' ({faults})")


def check_universal(name, fat, x86_64, arm64):
    """A universal file passes, and a change in one slice's code names that slice alone."""
    expect(check.signature_faults(fat) == [], f"{name}: passes")
    for arch, thin in (("x86_64", x86_64), ("arm64", arm64)):
        start = fat.find(thin)
        spoilt = flip(fat, start + text_offset(thin) + 1)
        faults = check.signature_faults(spoilt)
        expect(len(faults) == 1 and faults[0].startswith(f"slice {arch}: page "),
               f"{name}, a byte of the {arch} slice's code changed: that slice refused ({faults})")


def hand_made_executable(cputype=0x01000007, subtype=3):
    """A minimal executable (x86_64 unless told), laid out as a linker lays one out: the header,
    __TEXT (the header, room, then __text), __LINKEDIT last."""
    text = bytes(range(256)) * 20
    header_room, text_at = 0x400, 0x400
    linkedit_at = sign_macho.align(text_at + len(text), 0x1000)
    linkedit = b"\x11" * 100
    commands = b""
    commands += struct.pack("<II16sQQQQiiII", LC_SEGMENT_64, 72 + 80, b"__TEXT", 0x100000000,
                            linkedit_at, 0, linkedit_at, 5, 5, 1, 0)
    commands += struct.pack("<16s16sQQIIIIIIII", b"__text", b"__TEXT", 0x100000000 + text_at,
                            len(text), text_at, 4, 0, 0, 0x80000400, 0, 0, 0)
    commands += struct.pack("<II16sQQQQiiII", LC_SEGMENT_64, 72, b"__LINKEDIT",
                            0x100000000 + linkedit_at, 0x1000, linkedit_at, len(linkedit), 1, 1,
                            0, 0)
    header = struct.pack("<IIIIIIII", sign_macho.MH_MAGIC_64, cputype, subtype, 2, 2, len(commands),
                         0x200085, 0)
    assert len(header) + len(commands) <= header_room
    data = bytearray(linkedit_at + len(linkedit))
    data[:len(header) + len(commands)] = header + commands
    data[text_at:text_at + len(text)] = text
    data[linkedit_at:] = linkedit
    return bytes(data)


def unsigned(data):
    """A Zig-signed binary as it was before its linker signed it."""
    stripped = bytearray(without_signature_command(data))
    offset, _ = signature_of(data)
    del stripped[offset:]
    for at, command, _ in load_commands(stripped):
        if command == LC_SEGMENT_64 and stripped[at + 8:at + 24].rstrip(b"\0") == b"__LINKEDIT":
            fileoff = struct.unpack_from("<Q", stripped, at + 40)[0]
            struct.pack_into("<Q", stripped, at + 48, offset - fileoff)
    return bytes(stripped)


def tool(*names):
    return next((found for found in map(shutil.which, names) if found), None)


X86_64, ARM64 = (0x01000007, 3), (0x0100000C, 0)


def universal(slices, entries=None, magic=0xCAFEBABE):
    """A fat file of `slices`, each (data, offset): its entries, by default each slice's own
    (cputype, cpusubtype, offset, size, align), as (cputype, cpusubtype, slice index, align)."""
    if entries is None:
        entries = [(*struct.unpack_from("<II", data, 4), index, 14)
                   for index, (data, _) in enumerate(slices)]
    fat = bytearray(struct.pack(">II", magic, len(entries)))
    for cputype, subtype, index, alignment in entries:
        data, offset = slices[index]
        fat += struct.pack(">IIIII", cputype, subtype, offset, len(data), alignment)
    for data, offset in slices:
        fat += bytes(offset - len(fat)) + data
    return bytes(fat)


def fat_rows(x86_64, arm64):
    """Fat files of the two slices, as llvm-lipo lays them out and as they may be mislaid, and
    the words the check must fail with (None: it must pass)."""
    x86_at = 0x4000
    arm_at = sign_macho.align(x86_at + len(x86_64), 0x4000)
    laid = [(x86_64, x86_at), (arm64, arm_at)]
    # At 4 KiB past a 16 KiB boundary: right for an x86_64 slice, not for an arm64 one.
    arm_off_page = arm_at + 0x1000
    off_page = [(x86_64, 0x1000), (arm64, arm_off_page)]
    return [
        ("as llvm-lipo lays it out", universal(laid), None),
        ("x86_64 at 4 KiB, aligned to 2^12", universal(
            off_page[:1] + [(arm64, arm_at)], [(*X86_64, 0, 12), (*ARM64, 1, 14)]), None),
        ("its entries' CPUs swapped", universal(laid, [(*ARM64, 0, 14), (*X86_64, 1, 14)]),
         "slice arm64's header says x86_64"),
        ("the x86_64 entry's subtype changed", universal(laid, [(X86_64[0], 8, 0, 14),
                                                               (*ARM64, 1, 14)]),
         "slice x86_64's header says x86_64 (cputype 0x1000007, subtype 0x3)"),
        ("both entries at the arm64 slice", universal(laid, [(*ARM64, 1, 14), (*ARM64, 1, 14)]),
         "slice arm64 is slice arm64's bytes again"),
        ("x86_64 at 4 KiB, its entry saying 2^14", universal(
            off_page[:1] + [(arm64, arm_at)], [(*X86_64, 0, 14), (*ARM64, 1, 14)]),
         "slice x86_64 starts at 4096, not aligned to the 2^14"),
        ("arm64 4 KiB past a 16 KiB boundary, its entry saying 2^12", universal(
            off_page, [(*X86_64, 0, 12), (*ARM64, 1, 12)]),
         "slice arm64 is aligned to 2^12, less than a page of 2^14"),
        ("arm64 4 KiB past a 16 KiB boundary, its entry saying 2^14", universal(
            off_page, [(*X86_64, 0, 12), (*ARM64, 1, 14)]),
         f"slice arm64 starts at {arm_off_page}, not aligned"),
        ("no entries", universal(laid, []), "the fat header names 0 slices"),
        ("two x86_64 slices", universal([(x86_64, x86_at), (x86_64, arm_at)]),
         "slice x86_64 is the second of cputype 0x1000007, subtype 0x3"),
        ("the x86_64 entry's size running over the arm64 slice",
         over(universal(laid), 0, len(universal(laid)) - x86_at), "slice arm64 (bytes"),
    ]


def over(fat, index, size):
    """`fat` with the size of its entry `index` changed, its bytes as they are."""
    spoilt = bytearray(fat)
    struct.pack_into(">I", spoilt, 8 + 20 * index + 12, size)
    return bytes(spoilt)


def check_fat_table(name, x86_64, arm64):
    for what, fat, words in fat_rows(x86_64, arm64):
        faults = check.signature_faults(fat)
        if words is None:
            expect(faults == [], f"{name}, {what}: passes ({faults})")
        else:
            expect(len(faults) == 1 and words in faults[0],
                   f"{name}, {what}: refused with '{words}' ({faults})")


def one_line_refusal(run, path, words):
    """Whether a command refused `path` as it should: status 1, one line naming it."""
    lines = run.stderr.splitlines()
    return (run.returncode == 1 and len(lines) == 1 and path in lines[0] and words in lines[0]
            and "Traceback" not in run.stderr)


def check_command_line(signed):
    """Each FILE the check is given that it cannot check, and each the signer cannot sign, is
    refused in one line naming it, with no traceback."""
    inputs = os.path.join(work, "inputs")
    os.makedirs(os.path.join(inputs, "a-directory.tgz"), exist_ok=True)
    archive = os.path.join(inputs, "whole.tar.gz")
    with tarfile.open(archive, "w:gz") as packing:
        for member, data in (("bin/agent-guard", signed), ("README.md", b"text\n" * 5000)):
            info = tarfile.TarInfo(member)
            info.size = len(data)
            packing.addfile(info, io.BytesIO(data))
    with open(archive, "rb") as file:
        packed = file.read()
    named = [
        ("empty", b"", "not a Mach-O file"),
        ("elf", b"\x7fELF\x02\x01\x01" + bytes(57), "not a Mach-O file"),
        ("text", b"#!/bin/sh\necho hello\n", "not a Mach-O file"),
        ("cut-to-7", signed[:7], "not a Mach-O file"),
        ("fat-of-none", struct.pack(">II", 0xCAFEBABE, 0), "the fat header names 0 slices"),
        ("signature-command-ending-the-file",
         struct.pack("<IIIIIIIIII", sign_macho.MH_MAGIC_64, 0x01000007, 3, 2, 1, 8, 0, 0,
                     check.LC_CODE_SIGNATURE, 8), "LC_CODE_SIGNATURE has the size 8"),
        ("fat-of-many", struct.pack(">II", 0xCAFEBABE, 100000) + bytes(64),
         "the fat header names 100000 slices"),
        ("truncated.tar.gz", packed[:len(packed) // 2], "cannot be read"),
        ("garbage.tgz", b"not gzip\n", "cannot be read"),
        ("garbage.whl", b"not a zip file\n", "cannot be read"),
    ]
    for name, content, _ in named:
        with open(os.path.join(inputs, name), "wb") as file:
            file.write(content)
    named += [("missing", None, "cannot be read"), ("a-directory.tgz", None, "cannot be read")]
    script = os.path.join(source, "scripts", "check_macho_signature.py")
    for name, _, words in named:
        path = os.path.join(inputs, name)
        run = subprocess.run([sys.executable, script, path], capture_output=True, text=True)
        expect(one_line_refusal(run, path, words),
               f"the check given {name}: refused in one line with '{words}' (exit "
               f"{run.returncode}: {run.stderr.strip()})")
    for count, status in (("0", 2), ("-1", 2), ("1", 1)):
        run = subprocess.run([sys.executable, script, "--at-least", count,
                              os.path.join(inputs, "empty")], capture_output=True, text=True)
        expect(run.returncode == status and "Traceback" not in run.stderr,
               f"the check with --at-least {count}: exit {status} "
               f"({(run.stderr.strip().splitlines() or [''])[-1]})")

    signer = os.path.join(source, "scripts", "sign_macho.py")
    unsigned_file = hand_made_executable()
    for name, content, words in (
            ("missing", None, "No such file"), ("a-directory.tgz", None, "directory"),
            ("empty", b"", "not a Mach-O file"),
            ("cut-in-its-load-commands", unsigned_file[:100], "load commands"),
            ("cut-after-its-load-commands", unsigned_file[:0x500], "__LINKEDIT is not the last")):
        path = os.path.join(inputs, name)
        if content is not None:
            with open(path, "wb") as file:
                file.write(content)
        run = subprocess.run([sys.executable, signer, path], capture_output=True, text=True)
        expect(one_line_refusal(run, path, words),
               f"the signer given {name}: refused in one line with '{words}' (exit "
               f"{run.returncode}: {run.stderr.strip()})")
    # A name that is no UTF-8 is signed under its own bytes, as a linker names the file.
    odd = os.path.join(os.fsencode(inputs), b"tool-\xff")
    with open(odd, "wb") as file:
        file.write(unsigned_file)
    run = subprocess.run([sys.executable, signer, odd], capture_output=True, text=True)
    with open(odd, "rb") as file:
        signed_odd = file.read()
    expect(run.returncode == 0 and signed_odd == sign_macho.sign(unsigned_file, "tool-\udcff")
           and b"tool-\xff\0" in signed_odd and check.signature_faults(signed_odd) == [],
           f"the signer given a name that is no UTF-8: signed under its bytes (exit "
           f"{run.returncode}: {run.stderr.strip()[-200:]})")


# Without Zig: the hand-made executables, signed here.
made_arm64 = sign_macho.sign(hand_made_executable(*ARM64), "hand-made", 14)
check_table("a hand-made arm64 executable", made_arm64, "arm64")
made = sign_macho.sign(hand_made_executable(), "hand-made")
check_table("a hand-made x86_64 executable", made, "x86_64")
try:
    sign_macho.sign(made, "again")
    expect(False, "a signed binary is not signed again")
except sign_macho.SignError as error:
    expect("already" in str(error), f"a signed binary is not signed again ({error})")
check_fat_table("a hand-made universal file", made, made_arm64)
check_command_line(made)

zig = os.environ.get("AGENT_GUARD_ZIG") or os.path.join(
    os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache"),
    "agent-guard", "zig-0.11.0", "zig")
lipo = tool("llvm-lipo", "llvm-lipo-16", "llvm-lipo-14")
if not os.access(zig, os.X_OK) or lipo is None:
    if failures:
        sys.exit(f"{len(failures)} failed")
    print(f"SKIPPED: the linked binaries need Zig at {zig} and llvm-lipo "
          "(scripts/install-deps.sh installs them)")
    sys.exit(77)

# With Zig: binaries linked as the macOS builds link them, stripped by the linker or not.
os.makedirs(work, exist_ok=True)
program = os.path.join(work, "program.c")
with open(program, "w") as file:
    file.write('#include <stdio.h>\nint main(int argc, char **argv) {\n'
               '  for (int i = 0; i < argc; ++i) puts(argv[i]);\n  return argc > 3;\n}\n')
linked = {}
for arch in ("arm64", "x86_64"):
    for strip in ((), ("-s",)):
        name = f"{arch}{''.join(strip)}"
        output = os.path.join(work, name)
        target = "aarch64-macos.11.0" if arch == "arm64" else "x86_64-macos.11.0"
        subprocess.run([zig, "cc", "-target", target, "-O2", *strip, "-Wl,-headerpad,0x100",
                        program, "-o", output], check=True)
        if arch == "x86_64":
            subprocess.run([sys.executable, os.path.join(source, "scripts", "sign_macho.py"),
                            output], check=True)
        with open(output, "rb") as file:
            linked[name] = file.read()
        check_table(f"{arch}, linked by Zig{' with -s' if strip else ''}", linked[name], arch)

for name in ("arm64", "arm64-s"):
    again = sign_macho.sign(unsigned(linked[name]), name, 14)
    expect(again == linked[name],
           f"{name}: its signature taken off and made again in 16 KiB pages, Zig's bytes")

fat_path = os.path.join(work, "universal")
subprocess.run([lipo, "-create", os.path.join(work, "x86_64-s"), os.path.join(work, "arm64-s"),
                "-output", fat_path], check=True)
with open(fat_path, "rb") as file:
    fat = file.read()
check_universal("universal (llvm-lipo)", fat, linked["x86_64-s"], linked["arm64-s"])

# The command line, on archives as the release packs them: every Mach-O member checked.
arm64_code = fat.find(linked["arm64-s"]) + text_offset(linked["arm64-s"])
for what, content, status in (("signed", fat, 0), ("one byte changed", flip(fat, arm64_code), 1)):
    archive = os.path.join(work, f"release-{status}.tar.gz")
    with tarfile.open(archive, "w:gz") as packed:
        for member, data in (("bin/agent-guard", content), ("README.md", b"text\n")):
            path = os.path.join(work, "member")
            with open(path, "wb") as file:
                file.write(data)
            packed.add(path, arcname=member)
    run = subprocess.run([sys.executable, os.path.join(source, "scripts",
                                                       "check_macho_signature.py"),
                          "--at-least", "1", archive], capture_output=True, text=True)
    expect(run.returncode == status and (status == 0 or "bin/agent-guard: slice" in run.stderr),
           f"an archive holding a universal binary, {what}: exit {status} ({run.stderr.strip()})")
empty = os.path.join(work, "nothing.tar.gz")
with tarfile.open(empty, "w:gz"):
    pass
run = subprocess.run([sys.executable, os.path.join(source, "scripts", "check_macho_signature.py"),
                      "--at-least", "1", empty], capture_output=True, text=True)
expect(run.returncode == 1, f"an archive holding no Mach-O file, with --at-least 1: refused "
       f"({run.stderr.strip()})")
check_fat_table("universal (Zig's slices)", linked["x86_64-s"], linked["arm64-s"])

if failures:
    sys.exit(f"{len(failures)} failed")
print("all passed")
