#!/usr/bin/env python3
"""Signs a freshly linked macOS x86_64 executable ad hoc, in place, as a linker that signs does.

Usage: sign_macho.py BINARY...

Zig's linker signs the arm64 binaries it links (macOS on Apple Silicon runs no unsigned arm64
code) but not the x86_64 ones, which macOS runs unsigned. Signed, every macOS binary the release
ships is alike: each slice of the universal ones too, and a check (check_macho_signature.py) can
hold them all to their signatures. This writes what Zig's linker writes for arm64: an
LC_CODE_SIGNATURE after the other load commands (the link leaves room with -headerpad), and at
the end of __LINKEDIT, 16-byte aligned and padded to 8, a SuperBlob of one CodeDirectory (version 0x20400, ad hoc
and linker-signed, SHA-256 of each page up to the signature, the executable segment's bounds,
the file's name as its identifier), here with the 4 KiB pages of x86_64.

Run it right after the link, before anything else touches the file: a binary that carries a
signature already is refused.
"""
import hashlib
import os
import struct
import sys

MH_MAGIC_64 = 0xFEEDFACF
MH_EXECUTE = 2
LC_SEGMENT_64 = 0x19
LC_CODE_SIGNATURE = 0x1D
CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CS_ADHOC = 0x2
CS_LINKER_SIGNED = 0x20000
CS_EXECSEG_MAIN_BINARY = 0x1
CS_HASHTYPE_SHA256 = 2
CODE_DIRECTORY_VERSION = 0x20400
CODE_DIRECTORY_HEADER = 88  # the fields of version 0x20400, through execSegFlags
X86_64_PAGE_SHIFT = 12  # ld64's pages for x86_64; arm64's are 16 KiB (14)
HASH_SIZE = 32


class SignError(Exception):
    pass


def align(value, to):
    return -(-value // to) * to


def segments(data, ncmds, sizeofcmds):
    """Each LC_SEGMENT_64 as (command offset, name, fileoff, filesize, first section offset)."""
    found, offset, end = [], 32, 32 + sizeofcmds
    if end > len(data):
        raise SignError(f"its load commands ({sizeofcmds} bytes) run past the end of the file")
    for _ in range(ncmds):
        if offset + 8 > end:
            raise SignError("its load commands run past their stated size")
        command, size = struct.unpack_from("<II", data, offset)
        if size < 8 or offset + size > end or (command == LC_SEGMENT_64 and size < 72):
            raise SignError(f"a load command at {offset} has the size {size}")
        if command == LC_CODE_SIGNATURE:
            raise SignError("it carries a code signature already")
        if command == LC_SEGMENT_64:
            name = data[offset + 8:offset + 24].rstrip(b"\0").decode("latin-1")
            fileoff, filesize = struct.unpack_from("<QQ", data, offset + 40)
            nsects = struct.unpack_from("<I", data, offset + 64)[0]
            if 72 + 80 * nsects > size:
                raise SignError(f"the segment {name} has {nsects} sections, more than its "
                                f"command holds")
            sections = [struct.unpack_from("<I", data, offset + 72 + 80 * i + 48)[0]
                        for i in range(nsects)]
            found.append((offset, name, fileoff, filesize, min((s for s in sections if s),
                                                                default=None)))
        offset += size
    return found


def sign(data, identifier, page_shift=X86_64_PAGE_SHIFT):
    """The bytes of the executable `data`, signed ad hoc under `identifier`, in pages of
    2**page_shift bytes."""
    page = 1 << page_shift
    if len(data) < 32:
        raise SignError("not a Mach-O file")
    magic, _, _, filetype, ncmds, sizeofcmds = struct.unpack_from("<IiiIII", data)
    if magic != MH_MAGIC_64 or filetype != MH_EXECUTE:
        raise SignError("not a 64-bit little-endian Mach-O executable")
    found = segments(data, ncmds, sizeofcmds)
    by_name = {name: (offset, fileoff, filesize) for offset, name, fileoff, filesize, _ in found}
    if "__LINKEDIT" not in by_name or "__TEXT" not in by_name:
        raise SignError("no __TEXT or no __LINKEDIT segment")
    linkedit, linkedit_offset, _ = by_name["__LINKEDIT"]
    if any(fileoff + filesize > linkedit_offset for _, name, fileoff, filesize, _ in found
           if name != "__LINKEDIT") or linkedit_offset + by_name["__LINKEDIT"][2] != len(data):
        raise SignError("__LINKEDIT is not the last thing in the file")
    first = min((first for *_, first in found if first is not None), default=None)
    if first is None:
        raise SignError("no section in any segment")
    room = first - (32 + sizeofcmds)
    if room < 16:
        raise SignError(f"{room} bytes after the load commands, too few for LC_CODE_SIGNATURE "
                        "(link with -Wl,-headerpad,0x100)")
    _, text_offset, text_size = by_name["__TEXT"]

    code_limit = align(len(data), 16)
    slots = -(-code_limit // page)
    # The name's bytes as the file system holds them, whatever their encoding.
    ident = os.fsencode(identifier) + b"\0"
    directory_size = CODE_DIRECTORY_HEADER + len(ident) + slots * HASH_SIZE
    signature_size = 12 + 8 + directory_size
    # The space for it, as Zig's linker leaves it: whole 8-byte words, the last padded with zeros.
    space = align(signature_size, 8)

    signed = bytearray(data) + bytes(code_limit - len(data))
    struct.pack_into("<II", signed, 16, ncmds + 1, sizeofcmds + 16)
    struct.pack_into("<IIII", signed, 32 + sizeofcmds, LC_CODE_SIGNATURE, 16, code_limit, space)
    filesize = code_limit + space - linkedit_offset
    struct.pack_into("<Q", signed, linkedit + 32, align(filesize, page))  # vmsize
    struct.pack_into("<Q", signed, linkedit + 48, filesize)

    directory = struct.pack(
        ">IIIIIIIIIBBBBIIIIQQQQ", CSMAGIC_CODEDIRECTORY, directory_size, CODE_DIRECTORY_VERSION,
        CS_ADHOC | CS_LINKER_SIGNED, CODE_DIRECTORY_HEADER + len(ident), CODE_DIRECTORY_HEADER,
        0, slots, code_limit, HASH_SIZE, CS_HASHTYPE_SHA256, 0, page_shift, 0, 0, 0, 0, 0,
        text_offset, text_size, CS_EXECSEG_MAIN_BINARY)
    hashes = b"".join(hashlib.sha256(bytes(signed[start:min(start + page, code_limit)])).digest()
                      for start in range(0, code_limit, page))
    signature = (struct.pack(">IIIII", CSMAGIC_EMBEDDED_SIGNATURE, signature_size, 1, 0, 20) +
                 directory + ident + hashes)
    assert len(signature) == signature_size
    return bytes(signed) + signature + bytes(space - signature_size)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__.split("\n\n")[1])
    for path in sys.argv[1:]:
        try:
            with open(path, "rb") as binary:
                data = binary.read()
        except OSError as error:
            sys.exit(f"sign_macho.py: {path}: {error.strerror}")
        try:
            signed = sign(data, os.path.basename(path))
        except SignError as error:
            sys.exit(f"sign_macho.py: {path}: {error}")
        # Written beside and renamed over, so that an interrupted run leaves the linked file.
        partial = f"{path}.signing"
        try:
            with open(partial, "wb") as binary:
                binary.write(signed)
            os.chmod(partial, os.stat(path).st_mode & 0o7777)
            os.replace(partial, path)
        except OSError as error:
            sys.exit(f"sign_macho.py: {error.filename}: {error.strerror}")


if __name__ == "__main__":
    main()
