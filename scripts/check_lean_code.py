#!/usr/bin/env python3
"""Checks, after linking, the code a lean child runs: the section agent_guard_lean.

Usage: check_lean_code.py --objdump OBJDUMP BINARY

A lean child (the sentinel on Linux) has the program's code and none of its writable memory: no
data, no heap, no thread-local storage, not even the GOT. So the code in its section may not call
or jump anywhere outside that section, may not use the thread pointer (%fs/%gs on x86_64,
tpidr_el0 on arm64), and may not refer to an address in a writable section (.data, .bss, .got,
.got.plt, ...). The section is disassembled with OBJDUMP (GNU objdump or llvm-objdump, both read
x86_64 ELF; arm64 needs llvm-objdump or a multi-target binutils), the writable sections are read
from the ELF section headers, and every instruction that breaks a rule is named with its function
and address. Exits 0 when the binary keeps the rules (or holds no such section), 1 when it does
not, 2 when it cannot be checked.
"""
import argparse
import re
import struct
import subprocess
import sys

SECTION = "agent_guard_lean"
SHF_WRITE = 0x1
SHF_ALLOC = 0x2
SHF_TLS = 0x400
EM_X86_64 = 62
EM_AARCH64 = 183


class Elf:
    """The section headers of a 64-bit little-endian ELF file."""

    def __init__(self, path):
        with open(path, "rb") as f:
            data = f.read()
        if data[:4] != b"\x7fELF":
            raise ValueError("not an ELF file")
        if data[4] != 2 or data[5] != 1:
            raise ValueError("not a 64-bit little-endian ELF file")
        (self.machine,) = struct.unpack_from("<H", data, 18)
        (shoff,) = struct.unpack_from("<Q", data, 40)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 58)
        self.data = data
        self.headers = []  # (name, type, flags, addr, offset, size, link, entsize)
        for i in range(shnum):
            name, kind, flags, addr, offset, size, link, _info, _align, entsize = \
                struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize)
            self.headers.append([name, kind, flags, addr, offset, size, link, entsize])
        strings_offset = self.headers[shstrndx][4]
        self.sections = []
        for header in self.headers:
            header[0] = self.string(strings_offset, header[0])
            self.sections.append((header[0], header[2], header[3], header[5]))

    def string(self, table_offset, index):
        end = self.data.index(b"\0", table_offset + index)
        return self.data[table_offset + index:end].decode(errors="replace")

    def symbols(self, index):
        """(name, value, type) of the symbol table at section `index`."""
        _name, _kind, _flags, _addr, offset, size, link, entsize = self.headers[index]
        strings = self.headers[link][4]
        found = []
        for at in range(offset, offset + size, entsize or 24):
            name, info, _other, _shndx, value, _size = struct.unpack_from("<IBBHQQ", self.data, at)
            found.append((self.string(strings, name), value, info & 0xf))
        return found

    def function_of_slot(self, slot):
        """The function a PLT slot at address `slot` leads to, from the relocations: the symbol
        it names, or for an IRELATIVE one (a static glibc's memset, say) the function whose
        resolver its addend is."""
        for _name, kind, _flags, _addr, offset, size, link, entsize in self.headers:
            if kind != 4:  # SHT_RELA
                continue
            for at in range(offset, offset + size, entsize or 24):
                where, info, addend = struct.unpack_from("<QQq", self.data, at)
                if where != slot:
                    continue
                symbol = info >> 32
                if symbol and link:
                    return self.symbols(link)[symbol][0]
                for index, header in enumerate(self.headers):
                    if header[1] == 2:  # SHT_SYMTAB
                        named = [(kind != 10, name) for name, value, kind in self.symbols(index)
                                 if value == addend and name]
                        if named:
                            return min(named)[1]
        return None

    def section(self, wanted):
        for name, flags, addr, size in self.sections:
            if name == wanted:
                return addr, addr + size
        return None

    def writable(self):
        """(name, low, high) of every section the program may write while it runs."""
        return [(name, addr, addr + size) for name, flags, addr, size in self.sections
                if flags & SHF_ALLOC and flags & (SHF_WRITE | SHF_TLS) and size > 0]


def writable_section_of(address, writable):
    for name, low, high in writable:
        if low <= address < high:
            return name
    return None


INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s*(.*)$")
FUNCTION = re.compile(r"^([0-9a-f]+) <(.*)>:\s*$")
X86_PREFIXES = {"bnd", "notrack", "rep", "repz", "repe", "repnz", "repne", "lock", "data16",
                "addr32", "cs", "ds", "es", "ss"}


def target_of(operands):
    """The address a direct branch goes to, as objdump writes it ("401130 <f>", "0x401130 <f>"),
    or None for an indirect one."""
    before_symbol = operands.split("<", 1)[0].strip()
    if not before_symbol:
        return None
    last = before_symbol.replace(",", " ").split()[-1]
    match = re.fullmatch(r"(?:0x)?([0-9a-f]+)", last)
    return int(match.group(1), 16) if match else None


def check_x86_64(mnemonic, operands, comment, in_section, writable, stub_target):
    """What is wrong with one x86_64 instruction, or None."""
    if mnemonic.startswith(("j", "call", "loop")):
        if operands.startswith("*"):
            return "an indirect call or jump, whose target cannot be checked"
        target = target_of(operands)
        if target is None:
            return "a call or jump whose target cannot be read"
        if not in_section(target):
            kind = "a call" if mnemonic.startswith("call") else "a jump"
            callee = stub_target(target)
            return f"{kind} out of the lean section" + (f" (to {callee})" if callee else "")
        return None
    if re.search(r"%[fg]s:", operands) or mnemonic in {"rdfsbase", "rdgsbase", "wrfsbase",
                                                       "wrgsbase", "swapgs"}:
        return "a use of the thread pointer"
    addresses = []
    if "(%rip)" in operands and comment:
        match = re.search(r"(?:0x)?([0-9a-f]+)", comment)
        if match:
            addresses.append(int(match.group(1), 16))
    for match in re.finditer(r"\$?(?:0x([0-9a-f]+)|\b([0-9]{5,})\b)(\(%)?", operands):
        if match.group(3):
            continue  # a displacement from a register
        value = int(match.group(1), 16) if match.group(1) else int(match.group(2))
        addresses.append(value)
    for address in addresses:
        name = writable_section_of(address, writable)
        if name:
            return f"a reference to writable memory ({name} at {address:#x})"
    return None


class Aarch64:
    """Follows adrp's pages into the add, load or store that completes the address."""

    def __init__(self):
        self.pages = {}

    def check(self, mnemonic, operands, in_section, writable):
        registers = [r.strip() for r in operands.split("<", 1)[0].split(",")]
        destination = registers[0] if registers else ""
        if mnemonic in {"b", "bl"} or mnemonic.startswith("b.") or mnemonic in {
                "cbz", "cbnz", "tbz", "tbnz"}:
            target = target_of(operands)
            if target is None:
                return "a branch whose target cannot be read"
            if not in_section(target):
                kind = "a call" if mnemonic == "bl" else "a branch"
                return f"{kind} out of the lean section"
            return None
        if mnemonic in {"br", "blr"} or mnemonic.startswith(("braa", "brab", "blraa", "blrab")):
            return "an indirect call or branch, whose target cannot be checked"
        if "tpidr" in operands.lower():
            return "a use of the thread pointer"
        address = None
        if mnemonic == "adrp":
            self.pages[destination] = target_of(operands)
            return None
        if mnemonic == "adr" or (mnemonic.startswith("ldr") and "[" not in operands):
            address = target_of(operands)
        elif mnemonic == "add" and len(registers) >= 3 and registers[1] in self.pages:
            address = self.pages[registers[1]] + immediate(registers[2])
        else:
            base = re.search(r"\[(\w+)(?:,\s*#(-?(?:0x)?[0-9a-f]+))?\]", operands)
            if base and base.group(1) in self.pages:
                address = self.pages[base.group(1)] + (immediate(base.group(2))
                                                       if base.group(2) else 0)
        if destination in self.pages and mnemonic not in {"str", "strb", "strh", "stp", "stur"}:
            del self.pages[destination]
        if address is not None:
            name = writable_section_of(address, writable)
            if name:
                return f"a reference to writable memory ({name} at {address:#x})"
        return None


def immediate(text):
    text = text.strip().lstrip("#")
    match = re.match(r"(-?)(0x[0-9a-f]+|[0-9]+)", text)
    if not match:
        return 0
    value = int(match.group(2), 0)
    return -value if match.group(1) else value


def check(binary, objdump):
    """The complaints about `binary`'s lean code, one line each."""
    elf = Elf(binary)
    span = elf.section(SECTION)
    if span is None:
        return []
    if elf.machine not in (EM_X86_64, EM_AARCH64):
        return []
    low, high = span
    writable = elf.writable()

    def in_section(address):
        return low <= address < high

    run = subprocess.run([objdump, "-d", "-C", "--no-show-raw-insn", "-j", SECTION, binary],
                         capture_output=True, text=True, check=False)
    if run.returncode != 0 or "<" not in run.stdout:
        raise RuntimeError(f"{objdump} could not disassemble {binary}: {run.stderr.strip()}")
    stubs = {}

    def stub_target(address):
        """What a call into a PLT stub (.plt, .iplt, .plt.sec) reaches, where it can be told."""
        name = next((name for name, _flags, low, size in elf.sections
                     if low <= address < low + size), None)
        if not name or "plt" not in name:
            return None
        if name not in stubs:
            listing = subprocess.run([objdump, "-d", "--no-show-raw-insn", "-j", name, binary],
                                     capture_output=True, text=True, check=False).stdout
            stubs[name] = []
            for line in listing.splitlines():
                found = INSTRUCTION.match(line)
                if found and "jmp" in found.group(2) and "(%rip)" in found.group(2) and \
                        "#" in found.group(2):
                    slot = re.search(r"#\s*(?:0x)?([0-9a-f]+)", found.group(2))
                    if slot:
                        stubs[name].append((int(found.group(1), 16), int(slot.group(1), 16)))
        for at, slot in stubs[name]:
            if address <= at < address + 16:
                function = elf.function_of_slot(slot)
                return f"{function}, through the PLT" if function else f"a stub in {name}"
        return f"a stub in {name}"

    complaints = []
    function = "?"
    instructions = 0
    arm = Aarch64()
    for line in run.stdout.splitlines():
        header = FUNCTION.match(line)
        if header:
            function = header.group(2)
            arm = Aarch64()
            continue
        found = INSTRUCTION.match(line)
        if not found:
            continue
        address = int(found.group(1), 16)
        text = found.group(2).strip()
        if not text:
            continue
        comment = ""
        for mark in ("#", "//"):
            if elf.machine == EM_X86_64 and mark == "#" and mark in text:
                text, comment = text.split(mark, 1)
            elif mark == "//" and mark in text:
                text, comment = text.split(mark, 1)
        words = text.split()
        while elf.machine == EM_X86_64 and len(words) > 1 and words[0] in X86_PREFIXES:
            words = words[1:]
        if not words:
            continue
        instructions += 1
        mnemonic = words[0]
        operands = " ".join(words[1:])
        if "(bad)" in text:
            fault = "an instruction the disassembler cannot read"
        elif elf.machine == EM_X86_64:
            fault = check_x86_64(mnemonic, operands, comment.strip(), in_section, writable,
                                 stub_target)
        else:
            fault = arm.check(mnemonic, operands, in_section, writable)
        if fault:
            shown = " ".join(text.split())
            complaints.append(f"{function} at {address:#x}: `{shown}`: {fault}")
    if instructions == 0:
        raise RuntimeError(f"{objdump} showed no instruction of {SECTION} in {binary}")
    return complaints


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--objdump", required=True)
    parser.add_argument("binary")
    args = parser.parse_args()
    try:
        complaints = check(args.binary, args.objdump)
    except (OSError, ValueError, RuntimeError) as error:
        print(f"check_lean_code: {args.binary}: {error}", file=sys.stderr)
        return 2
    if not complaints:
        return 0
    print(f"check_lean_code: {args.binary}: the lean sentinel's code (section {SECTION}) breaks "
          "its rules: it runs in a child with none of the program's writable memory", file=sys.stderr)
    for complaint in complaints:
        print(f"  {complaint}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
