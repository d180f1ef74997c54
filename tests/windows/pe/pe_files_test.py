#!/usr/bin/env python3
"""The built files as Windows will load them, read with MinGW's objdump and
a small reader of the resource section:
  Vardel.exe imports only DLLs of Windows itself (it is static: no C++
  runtime, pthreads, zlib or OpenSSL beside it), is relocatable with ASLR at
  high entropy and a non-executable stack and heap, and carries our manifest
  as its resource 1 of type RT_MANIFEST (administrator, per-monitor DPI,
  Common Controls 6);
  the wintun.dll double that the tests provision exports the eleven functions
  of the Wintun API the program looks up (the device's ten, and the driver
  package's removal on uninstall).
"""
import argparse
import re
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET

# DLLs that every supported Windows (10 and later) has in its system folder.
SYSTEM_DLLS = {
    "advapi32.dll", "bcrypt.dll", "comctl32.dll", "crypt32.dll", "dnsapi.dll", "gdi32.dll", "iphlpapi.dll",
    "kernel32.dll", "msvcrt.dll", "mswsock.dll", "ntdll.dll", "ole32.dll", "oleaut32.dll", "secur32.dll",
    "shell32.dll", "shlwapi.dll", "user32.dll", "userenv.dll", "winmm.dll", "ws2_32.dll",
}

WINTUN_EXPORTS = [
    "WintunCreateAdapter", "WintunCloseAdapter", "WintunStartSession", "WintunEndSession",
    "WintunGetReadWaitEvent", "WintunReceivePacket", "WintunReleaseReceivePacket", "WintunAllocateSendPacket",
    "WintunSendPacket", "WintunGetAdapterLUID", "WintunDeleteDriver",
]

HIGH_ENTROPY_VA, DYNAMIC_BASE, NX_COMPAT = 0x0020, 0x0040, 0x0100
RELOCS_STRIPPED = 0x0001
RT_MANIFEST = 24

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def objdump(tool, path):
    return subprocess.run([tool, "-p", path], check=True, capture_output=True, text=True, timeout=120).stdout


def imports(dump):
    return [m.group(1) for m in re.finditer(r"^\s*DLL Name: (\S+)", dump, re.M)]


def exports(dump):
    table = dump.split("[Ordinal/Name Pointer] Table", 1)
    if len(table) < 2:
        return []
    return re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", table[1], re.M)


def header_value(dump, name):
    m = re.search(r"^%s\s+([0-9a-fA-Fx]+)" % name, dump, re.M)
    return int(m.group(1), 16) if m else None


def resource(path, type_id, name_id):
    """The bytes of resource `name_id` of type `type_id` (first language)."""
    data = open(path, "rb").read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        return None
    sections, optional_size = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    optional = pe + 24
    if struct.unpack_from("<H", data, optional)[0] != 0x20B:  # PE32+
        return None
    rsrc_rva, _ = struct.unpack_from("<II", data, optional + 112 + 2 * 8)
    table = optional + optional_size
    spans = []
    for i in range(sections):
        size, rva, raw_size, raw = struct.unpack_from("<IIII", data, table + 40 * i + 8)
        spans.append((rva, max(size, raw_size), raw))

    def offset(rva):
        for start, size, raw in spans:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError("RVA %#x outside every section" % rva)

    base = offset(rsrc_rva)

    def entries(directory):
        named, ids = struct.unpack_from("<HH", data, base + directory + 12)
        for i in range(named + ids):
            ident, target = struct.unpack_from("<II", data, base + directory + 16 + 8 * i)
            yield ident, target

    def find(directory, ident):
        for key, target in entries(directory):
            if key == ident:
                return target
        return None

    level = find(0, type_id)
    if level is None or not level & 0x80000000:
        return None
    level = find(level & 0x7FFFFFFF, name_id)
    if level is None or not level & 0x80000000:
        return None
    languages = list(entries(level & 0x7FFFFFFF))
    if not languages:
        return None
    leaf = languages[0][1]
    data_rva, size = struct.unpack_from("<II", data, base + leaf)
    start = offset(data_rva)
    return data[start:start + size]


def check_exe(tool, path, manifest_source):
    dump = objdump(tool, path)
    check("file format pei-x86-64" in dump, "Vardel.exe is not a PE32+ x86-64 file")
    found = imports(dump)
    check(found, "no import table found in Vardel.exe")
    for dll in found:
        check(dll.lower() in SYSTEM_DLLS or dll.lower().startswith("api-ms-win-"),
              "Vardel.exe imports %s, which is not part of Windows" % dll)
    flags = header_value(dump, "DllCharacteristics")
    check(flags is not None, "no DllCharacteristics in the header")
    for bit, name in ((DYNAMIC_BASE, "DYNAMIC_BASE"), (NX_COMPAT, "NX_COMPAT"), (HIGH_ENTROPY_VA, "HIGH_ENTROPY_VA")):
        check(flags is not None and flags & bit, "Vardel.exe lacks %s (DllCharacteristics %#x)" % (name, flags or 0))
    characteristics = header_value(dump, "Characteristics")
    check(characteristics is not None and not characteristics & RELOCS_STRIPPED,
          "Vardel.exe has its relocations stripped: no ASLR in spite of DYNAMIC_BASE")

    embedded = resource(path, RT_MANIFEST, 1)
    check(embedded is not None, "Vardel.exe has no manifest resource (type 24, id 1)")
    if embedded is None:
        return
    with open(manifest_source, "rb") as f:
        check(embedded == f.read(), "the embedded manifest is not vardel.manifest")
    ns = {"v1": "urn:schemas-microsoft-com:asm.v1", "v3": "urn:schemas-microsoft-com:asm.v3",
          "ws2016": "http://schemas.microsoft.com/SMI/2016/WindowsSettings"}
    root = ET.fromstring(embedded)
    level = root.find("v3:trustInfo/v3:security/v3:requestedPrivileges/v3:requestedExecutionLevel", ns)
    check(level is not None and level.get("level") == "requireAdministrator" and level.get("uiAccess") == "false",
          "the manifest does not ask for administrator rights without UI access")
    controls = [a for a in root.findall("v1:dependency/v1:dependentAssembly/v1:assemblyIdentity", ns)
                if a.get("name") == "Microsoft.Windows.Common-Controls"]
    check(len(controls) == 1 and controls[0].get("version") == "6.0.0.0"
          and controls[0].get("publicKeyToken") == "6595b64144ccf1df",
          "the manifest does not depend on Common Controls 6")
    awareness = root.find("v3:application/v3:windowsSettings/ws2016:dpiAwareness", ns)
    check(awareness is not None and awareness.text == "PerMonitorV2", "the manifest is not per-monitor DPI aware (v2)")


def check_wintun(tool, path):
    dump = objdump(tool, path)
    check("file format pei-x86-64" in dump, "wintun.dll is not a PE32+ x86-64 file")
    names = set(exports(dump))
    for name in WINTUN_EXPORTS:
        check(name in names, "wintun.dll does not export %s" % name)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--manifest", required=True)
    parser.add_argument("--wintun", required=True)
    args = parser.parse_args()
    check_exe(args.objdump, args.exe, args.manifest)
    check_wintun(args.objdump, args.wintun)
    for message in failures:
        print("FAILED:", message)
    if not failures:
        print("PE files as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
