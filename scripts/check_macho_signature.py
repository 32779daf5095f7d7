#!/usr/bin/env python3
"""Checks that every Mach-O file carries a code signature whose page hashes match its bytes.

Usage: check_macho_signature.py [--at-least N] FILE...

Each FILE is a Mach-O file (thin, or fat with a signature to check in each slice) or an archive
that holds some: a .tar.gz or .tgz (the release archives, npm packages) or a .whl or .zip. Every
member of an archive that begins as a Mach-O file is checked (the others are passed over); a FILE
named that is no Mach-O file or archive, or cannot be read, fails; with --at-least N (1 or more),
a FILE holding fewer than N Mach-O files fails too. Exits 0 when all are signed as shipped, 1
naming each file, slice and page or field that is not.

macOS on Apple Silicon kills unsigned arm64 code at exec, and a signature goes stale when
anything edits the file after it was signed (a strip, a rewrite of the load commands): the kernel
then kills the process at the first page whose hash differs. Zig's linker signs arm64 binaries ad
hoc and scripts/sign_macho.py signs the x86_64 ones; this reads what they wrote, with no macOS
tool: LC_CODE_SIGNATURE, the SuperBlob it points to, and each CodeDirectory in it, whose code
slots hold the hash of each page of the file up to its code limit. What the kernel refuses
besides is refused too: a fat entry that names another CPU than its slice's header, or shares its
slice or a CPU and subtype with another entry, or overlaps another's slice, or is aligned off its
offset or under its CPU's page; an LC_CODE_SIGNATURE of another size than 16; a CodeDirectory
that is not ad hoc, whose identifier ends outside it, whose pages the CPU does not map, or
whose special slots do not agree with the blobs beside it.
"""
import argparse
import hashlib
import struct
import sys
import tarfile
import zipfile
import zlib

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
CS_ADHOC = 0x2
HASHES = {1: ("sha1", 20), 2: ("sha256", 32), 3: ("sha256", 20), 4: ("sha384", 48)}
CPU_NAMES = {0x01000007: "x86_64", 0x0100000C: "arm64", 7: "i386", 12: "arm"}
# The page shifts whose pages the kernel maps a slice in, the smallest first: a fat slice is
# aligned to a page of its own, and XNU on Intel refuses a CodeDirectory whose pages are larger
# than its own 4 KiB, where Apple Silicon takes 4 KiB or 16 KiB.
PAGE_SHIFTS = {0x01000007: (12,), 0x0100000C: (12, 14)}
CPU_SUBTYPE_MASK = 0xFF000000  # the capability bits, which a fat entry need not repeat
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
    of a fat one, each where its entry in the fat header says, of the kind it says."""
    magic = struct.unpack_from(">I", data)[0]
    if magic not in (FAT_MAGIC, FAT_MAGIC_64):
        return [(cpu_name(data), data)]
    count = struct.unpack_from(">I", data, 4)[0]
    if not 0 < count <= MAX_FAT_SLICES:
        raise Fault(f"the fat header names {count} slices")
    entry, layout = (20, ">IIIII") if magic == FAT_MAGIC else (32, ">IIQQI")
    found, starts, kinds, spans = [], {}, {}, []
    for index in range(count):
        if 8 + (index + 1) * entry > len(data):
            raise Fault(f"the fat header names {count} slices, more than the file holds")
        cpu, subtype, offset, size, alignment = struct.unpack_from(layout, data, 8 + index * entry)
        name = CPU_NAMES.get(cpu, f"cpu {cpu:#x}")
        if offset + size > len(data):
            raise Fault(f"slice {name} runs past the end of the file")
        if offset in starts:
            raise Fault(f"slice {name} is slice {starts[offset]}'s bytes again (offset {offset})")
        starts[offset] = name
        # XNU's fatfile_validate_fatarches refuses a file with two entries of one CPU and
        # subtype, or whose slices overlap: it runs none of it.
        if (cpu, subtype) in kinds:
            raise Fault(f"slice {name} is the second of cputype {cpu:#x}, subtype {subtype:#x} "
                        f"(the first at {kinds[cpu, subtype]})")
        kinds[cpu, subtype] = offset
        for other, start, end in spans:
            if offset < end and start < offset + size:
                raise Fault(f"slice {name} (bytes {offset} to {offset + size - 1}) overlaps "
                            f"slice {other} (bytes {start} to {end - 1})")
        spans.append((name, offset, offset + size))
        if alignment > 31 or offset % (1 << alignment):
            raise Fault(f"slice {name} starts at {offset}, not aligned to the 2^{alignment} its "
                        f"entry says")
        if alignment < PAGE_SHIFTS.get(cpu, (12,))[-1]:
            raise Fault(f"slice {name} is aligned to 2^{alignment}, less than a page of "
                        f"2^{PAGE_SHIFTS.get(cpu, (12,))[-1]}")
        piece = data[offset:offset + size]
        if len(piece) < 12 or struct.unpack_from("<I", piece)[0] not in (MH_MAGIC_64, MH_MAGIC):
            raise Fault(f"slice {name} holds no little-endian Mach-O header")
        own, own_subtype = struct.unpack_from("<II", piece, 4)
        if (own, own_subtype & ~CPU_SUBTYPE_MASK) != (cpu, subtype & ~CPU_SUBTYPE_MASK):
            raise Fault(f"slice {name}'s header says {CPU_NAMES.get(own, f'cpu {own:#x}')} "
                        f"(cputype {own:#x}, subtype {own_subtype:#x}), not its entry's "
                        f"(cputype {cpu:#x}, subtype {subtype:#x})")
        found.append((name, piece))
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
            # A linkedit_data_command, whose size the kernel holds it to.
            if size != 16:
                raise Fault(f"its LC_CODE_SIGNATURE has the size {size}, not 16")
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


def check_code_directory(data, directory, others, signature_offset, cpu):
    """Raises Fault unless every page of `data` up to the directory's code limit, and every blob
    of the signature it keeps a special slot for, hashes to what it holds."""
    if len(directory) < 44:
        raise Fault("the CodeDirectory is shorter than its header")
    (_, length, version, flags, hash_offset, ident_offset, special_slots, code_slots, code_limit,
     hash_size, hash_type, _, page_shift) = struct.unpack_from(">IIIIIIIIIBBBB", directory)
    # Ad hoc, there is no CMS blob to vouch for the CodeDirectory: the kernel takes one without
    # the flag as a signature it must verify, and finds nothing to verify it with.
    if not flags & CS_ADHOC:
        raise Fault(f"the CodeDirectory's flags {flags:#x} lack CS_ADHOC (0x2)")
    if not 44 <= ident_offset < length or b"\0" not in directory[ident_offset:]:
        raise Fault(f"the CodeDirectory's identifier (at {ident_offset}) does not end inside it "
                    f"({length} bytes)")
    if page_shift not in PAGE_SHIFTS.get(cpu, (12, 14)):
        raise Fault(f"the CodeDirectory's pages are 2^{page_shift} bytes, not the "
                    f"{' or '.join(f'2^{shift}' for shift in PAGE_SHIFTS.get(cpu, (12, 14)))} "
                    f"this CPU takes")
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
    page = 1 << page_shift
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
    # A blob counts only through its slot's hash, and a slot's hash only for a blob it matches:
    # the kernel refuses one without the other.
    for slot in (CSSLOT_REQUIREMENTS, CSSLOT_ENTITLEMENTS, CSSLOT_DER_ENTITLEMENTS):
        held = (directory[hash_offset - slot * size:hash_offset - (slot - 1) * size]
                if slot <= special_slots else bytes(size))
        if slot not in others:
            if held != bytes(size):
                raise Fault(f"special slot {slot} holds a hash, but the signature has no blob "
                            f"{slot}")
        elif held == bytes(size):
            raise Fault(f"the signature's blob {slot} has no hash in special slot {slot}")
        elif digest(others[slot]) != held:
            raise Fault(f"the signature's blob {slot} does not match its special slot")


def check_slice(data):
    """Raises Fault unless the thin Mach-O `data` carries a code signature that matches it."""
    offset, size = code_signature_command(data)
    if offset + size > len(data):
        raise Fault(f"the code signature (bytes {offset} to {offset + size - 1}) runs past the end "
                    f"of the file ({len(data)} bytes)")
    directories, others = code_directories(data[offset:offset + size])
    cpu = struct.unpack_from("<I", data, 4)[0]
    for _, directory in directories:
        check_code_directory(data, directory, others, offset, cpu)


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
    """Each Mach-O file in `path` as (name, bytes): the file itself, or the members of an archive
    that begin as one. A file named as itself must be one: it is yielded whatever it holds."""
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
            yield path, file.read()


def file_faults(data):
    """signature_faults() of a file named as itself, which is refused when it is no Mach-O file:
    a check that passed over it would pass a release whose binary is not there to check."""
    thin, fat = (MH_MAGIC_64, MH_MAGIC), (FAT_MAGIC, FAT_MAGIC_64)
    if len(data) < 8 or not (struct.unpack_from("<I", data)[0] in thin or
                             struct.unpack_from(">I", data)[0] in thin + fat):
        return [f"not a Mach-O file ({len(data)} bytes, beginning {data[:4].hex() or 'empty'})"]
    return signature_faults(data)


def at_least(text):
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"{text!r} is not a count of 1 or more")
    return int(text)


# What reading a file or an archive raises when it is missing, no file, or not the archive its
# name says.
UNREADABLE = (OSError, EOFError, tarfile.TarError, zipfile.BadZipFile, zlib.error,
              NotImplementedError, RuntimeError)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--at-least", type=at_least, default=0, metavar="N",
                        help="fail a FILE that holds fewer than N (1 or more) Mach-O files")
    parser.add_argument("files", nargs="+", metavar="FILE")
    args = parser.parse_args()
    failed = False
    for path in args.files:
        count = slice_count = faulty = 0
        try:
            for name, data in mach_o_members(path):
                faults = file_faults(data) if name == path else signature_faults(data)
                for fault in faults:
                    print(f"{name}: {fault}", file=sys.stderr)
                count += 1
                faulty += bool(faults)
                slice_count += 0 if faults else len(slices(data))
        except UNREADABLE as error:
            words = " ".join(str(getattr(error, "strerror", None) or error).split())
            print(f"{path}: cannot be read: {words}", file=sys.stderr)
            failed = True
            continue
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
