#!/usr/bin/env python3
"""Checks that every Mach-O file carries a code signature whose page hashes match its bytes.

Usage: check_macho_signature.py [--at-least N] FILE...

Each FILE is a Mach-O file (thin, or fat with a signature to check in each slice) or an archive
that holds some: a .tar.gz or .tgz (the release archives, npm packages) or a .whl or .zip. Every
member of an archive that begins as a Mach-O file is checked; with --at-least N, a FILE holding
fewer than N Mach-O files fails too. Exits 0 when all are signed as shipped, 1 naming each file,
slice and page that is not.

macOS on Apple Silicon kills unsigned arm64 code at exec, and a signature goes stale when
anything edits the file after it was signed (a strip, a rewrite of the load commands): the kernel
then kills the process at the first page whose hash differs. Zig's linker signs arm64 binaries ad
hoc and scripts/sign_macho.py signs the x86_64 ones; this reads what they wrote, with no macOS
tool: LC_CODE_SIGNATURE, the SuperBlob it points to, and each CodeDirectory in it, whose code
slots hold the hash of each page of the file up to its code limit.
"""
import argparse
import hashlib
import struct
import sys
import tarfile
import zipfile

MH_MAGIC_64 = 0xFEEDFACF
MH_MAGIC = 0xFEEDFACE
FAT_MAGIC = 0xCAFEBABE
FAT_MAGIC_64 = 0xCAFEBABF
LC_CODE_SIGNATURE = 0x1D
CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CSSLOT_CODEDIRECTORY = 0
CSSLOT_ALTERNATE_CODEDIRECTORIES = 0x1000
# Blobs of the SuperBlob whose hashes a CodeDirectory keeps in the special slot of that number.
CSSLOT_REQUIREMENTS = 2
CSSLOT_ENTITLEMENTS = 5
CSSLOT_DER_ENTITLEMENTS = 7
HASHES = {1: ("sha1", 20), 2: ("sha256", 32), 3: ("sha256", 20), 4: ("sha384", 48)}
CPU_NAMES = {0x01000007: "x86_64", 0x0100000C: "arm64", 7: "i386", 12: "arm"}
# A fat header's count of slices; Java class files share its magic, with a version of 45 or more
# where the count stands (file(1) tells them apart the same way).
MAX_FAT_SLICES = 20


class Fault(Exception):
    """What is wrong with one slice's signature, in words."""


def is_macho(head):
    """Whether the first four bytes of a file are a Mach-O file's (thin or fat, any kind)."""
    if len(head) < 8:
        return False
    little = struct.unpack_from("<I", head)[0]
    big = struct.unpack_from(">I", head)[0]
    if little in (MH_MAGIC_64, MH_MAGIC) or big in (MH_MAGIC_64, MH_MAGIC):
        return True
    return big in (FAT_MAGIC, FAT_MAGIC_64) and 0 < struct.unpack_from(">I", head, 4)[0] <= MAX_FAT_SLICES


def slices(data):
    """The slices of a Mach-O file as (name, bytes): one for a thin file, one per architecture
    of a fat one."""
    magic = struct.unpack_from(">I", data)[0]
    if magic not in (FAT_MAGIC, FAT_MAGIC_64):
        return [(cpu_name(data), data)]
    count = struct.unpack_from(">I", data, 4)[0]
    entry, layout = (20, ">iiIII") if magic == FAT_MAGIC else (32, ">iiQQI")
    found = []
    for index in range(count):
        if 8 + (index + 1) * entry > len(data):
            raise Fault(f"the fat header names {count} slices, more than the file holds")
        cpu, _, offset, size, _ = struct.unpack_from(layout, data, 8 + index * entry)
        name = CPU_NAMES.get(cpu & 0xFFFFFFFF, f"cpu {cpu:#x}")
        if offset + size > len(data):
            raise Fault(f"slice {name} runs past the end of the file")
        found.append((name, data[offset:offset + size]))
    return found


def cpu_name(data):
    if len(data) < 8:
        return "?"
    return CPU_NAMES.get(struct.unpack_from("<I", data, 4)[0], "?")


def code_signature_command(data):
    """The (dataoff, datasize) of a thin 64-bit little-endian Mach-O's LC_CODE_SIGNATURE."""
    if len(data) < 32 or struct.unpack_from("<I", data)[0] != MH_MAGIC_64:
        raise Fault("not a 64-bit little-endian Mach-O file")
    ncmds, sizeofcmds = struct.unpack_from("<II", data, 16)
    offset, end = 32, 32 + sizeofcmds
    if end > len(data):
        raise Fault("its load commands run past the end of the file")
    for _ in range(ncmds):
        if offset + 8 > end:
            raise Fault("its load commands run past their stated size")
        command, size = struct.unpack_from("<II", data, offset)
        if size < 8 or offset + size > end:
            raise Fault(f"a load command at {offset} has the size {size}")
        if command == LC_CODE_SIGNATURE:
            return struct.unpack_from("<II", data, offset + 8)
        offset += size
    raise Fault("no code signature (no LC_CODE_SIGNATURE)")


def code_directories(signature):
    """The CodeDirectory blobs of a SuperBlob, each as (slot, bytes), and the other blobs by slot."""
    if len(signature) < 12:
        raise Fault("the code signature is shorter than its header")
    magic, length, count = struct.unpack_from(">III", signature)
    if magic != CSMAGIC_EMBEDDED_SIGNATURE:
        raise Fault(f"the code signature's magic is {magic:#x}, not a SuperBlob's")
    if length > len(signature) or 12 + 8 * count > length:
        raise Fault("the code signature's SuperBlob runs past its space")
    directories, others = [], {}
    for index in range(count):
        slot, offset = struct.unpack_from(">II", signature, 12 + 8 * index)
        if offset + 8 > length:
            raise Fault(f"blob {slot:#x} of the signature starts past its end")
        blob_magic, blob_length = struct.unpack_from(">II", signature, offset)
        if blob_length < 8 or offset + blob_length > length:
            raise Fault(f"blob {slot:#x} of the signature runs past its end")
        blob = signature[offset:offset + blob_length]
        if slot == CSSLOT_CODEDIRECTORY or CSSLOT_ALTERNATE_CODEDIRECTORIES <= slot < 0x1005:
            if blob_magic != CSMAGIC_CODEDIRECTORY:
                raise Fault(f"blob {slot:#x} of the signature is no CodeDirectory ({blob_magic:#x})")
            directories.append((slot, blob))
        else:
            others[slot] = blob
    if not directories:
        raise Fault("the code signature holds no CodeDirectory")
    return directories, others


def check_code_directory(data, directory, others, signature_offset):
    """Raises Fault unless every page of `data` up to the directory's code limit, and every blob
    of the signature it keeps a special slot for, hashes to what it holds."""
    if len(directory) < 44:
        raise Fault("the CodeDirectory is shorter than its header")
    (_, length, version, _, hash_offset, _, special_slots, code_slots, code_limit, hash_size,
     hash_type, _, page_shift) = struct.unpack_from(">IIIIIIIIIBBBB", directory)
    if version >= 0x20300 and len(directory) >= 64:
        code_limit = struct.unpack_from(">Q", directory, 56)[0] or code_limit
    if hash_type not in HASHES:
        raise Fault(f"the CodeDirectory's hash type {hash_type} is none this knows")
    algorithm, size = HASHES[hash_type]
    if hash_size != size:
        raise Fault(f"the CodeDirectory's hashes are {hash_size} bytes, not {size} of hash type "
                    f"{hash_type}")
    if hash_offset < special_slots * size or hash_offset + code_slots * size > length:
        raise Fault("the CodeDirectory's hash slots run out of it")
    # The signature covers everything before itself: a code limit short of it leaves bytes
    # unchecked, one past it cannot be.
    if code_limit != signature_offset:
        raise Fault(f"the code limit is {code_limit}, not the {signature_offset} bytes before the "
                    f"signature")
    page = 1 << page_shift if page_shift else code_limit
    pages = -(-code_limit // page) if code_limit else 0
    if code_slots != pages:
        raise Fault(f"the CodeDirectory has {code_slots} code slots for the {pages} pages of "
                    f"{code_limit} bytes")

    def digest(chunk):
        return hashlib.new(algorithm, chunk).digest()[:size]

    for number in range(pages):
        start = number * page
        end = min(start + page, code_limit)
        held = directory[hash_offset + number * size:hash_offset + (number + 1) * size]
        if digest(data[start:end]) != held:
            raise Fault(f"page {number} (bytes {start} to {end - 1}) does not match its hash in "
                        f"the code signature")
    for slot in (CSSLOT_REQUIREMENTS, CSSLOT_ENTITLEMENTS, CSSLOT_DER_ENTITLEMENTS):
        if slot in others and slot <= special_slots:
            held = directory[hash_offset - slot * size:hash_offset - (slot - 1) * size]
            if held != bytes(size) and digest(others[slot]) != held:
                raise Fault(f"the signature's blob {slot} does not match its special slot")


def check_slice(data):
    """Raises Fault unless the thin Mach-O `data` carries a code signature that matches it."""
    offset, size = code_signature_command(data)
    if offset + size > len(data):
        raise Fault(f"the code signature (bytes {offset} to {offset + size - 1}) runs past the end "
                    f"of the file ({len(data)} bytes)")
    directories, others = code_directories(data[offset:offset + size])
    for _, directory in directories:
        check_code_directory(data, directory, others, offset)


def signature_faults(data):
    """Every fault of a Mach-O file's signatures, as "slice NAME: what", an empty list when each
    slice is signed as it stands. This is the whole check, with no file read: the tests call it."""
    try:
        found = slices(data)
    except Fault as fault:
        return [str(fault)]
    faults = []
    for name, piece in found:
        try:
            check_slice(piece)
        except Fault as fault:
            faults.append(f"slice {name}: {fault}")
    return faults


def mach_o_members(path):
    """Each Mach-O file in `path` as (name, bytes): the file itself, or the members of an archive."""
    if path.endswith((".tar.gz", ".tgz", ".tar")):
        with tarfile.open(path) as archive:
            for member in archive.getmembers():
                if member.isfile():
                    data = archive.extractfile(member).read()
                    if is_macho(data[:8]):
                        yield f"{path}:{member.name}", data
    elif path.endswith((".whl", ".zip")):
        with zipfile.ZipFile(path) as archive:
            for info in archive.infolist():
                if not info.is_dir():
                    data = archive.read(info)
                    if is_macho(data[:8]):
                        yield f"{path}:{info.filename}", data
    else:
        with open(path, "rb") as file:
            data = file.read()
        if is_macho(data[:8]):
            yield path, data


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--at-least", type=int, default=0, metavar="N",
                        help="fail a FILE that holds fewer than N Mach-O files")
    parser.add_argument("files", nargs="+", metavar="FILE")
    args = parser.parse_args()
    failed = False
    for path in args.files:
        count = slice_count = faulty = 0
        for name, data in mach_o_members(path):
            faults = signature_faults(data)
            for fault in faults:
                print(f"{name}: {fault}", file=sys.stderr)
            count += 1
            faulty += bool(faults)
            slice_count += 0 if faults else len(slices(data))
        if count < args.at_least:
            print(f"{path}: {count} Mach-O files, fewer than {args.at_least}", file=sys.stderr)
            failed = True
        elif faulty:
            failed = True
        elif count:
            print(f"ok: {path}: {count} Mach-O files ({slice_count} slices), each signed as shipped")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
