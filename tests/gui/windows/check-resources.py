#!/usr/bin/python3
# Reads the icon and version information back from the built Windows programs and the installer
# (with pefile, as Explorer's Properties > Details and inventory tools read them): the product
# name, the project's one version, a description each, and the icon drawn from the Linux
# package's, image for image the .ico the build made. The window program also declares
# per-monitor DPI awareness in its manifest.
#   tests/gui/windows/check-resources.py [BUILD-DIR]      (default build/windows)
import re
import struct
import sys
from pathlib import Path

import pefile

build = Path(sys.argv[1] if len(sys.argv) > 1 else "build/windows")
cache = (build / "CMakeCache.txt").read_text()
version = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.+)$", cache, re.M).group(1)
major, minor = (int(part) for part in version.split(".")[:2])
product = "MIRELTA Application Loader"
failures = []


def check(condition, text):
    if not condition:
        failures.append(text)


def ico_images(path):
    """(width, height) -> image bytes of every image in a .ico file; 0 in the file means 256."""
    data = path.read_bytes()
    _, kind, count = struct.unpack_from("<HHH", data, 0)
    assert kind == 1, f"{path} is no icon file"
    images = {}
    for i in range(count):
        width, height, _, _, _, _, size, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
        images[(width or 256, height or 256)] = data[offset:offset + size]
    return images


def resources(pe, kind):
    """id -> data of every resource of one type."""
    found = {}
    directory = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for entry in directory.entries if directory is not None else []:
        if entry.id != kind:
            continue
        for item in entry.directory.entries:
            for language in item.directory.entries:
                rva, size = language.data.struct.OffsetToData, language.data.struct.Size
                found[item.id if item.id is not None else str(item.name)] = pe.get_data(rva, size)
    return found


def icon_group(pe):
    """(width, height) -> image bytes of the first icon group, through its RT_ICON entries."""
    groups = resources(pe, pefile.RESOURCE_TYPE["RT_GROUP_ICON"])
    icons = resources(pe, pefile.RESOURCE_TYPE["RT_ICON"])
    if not groups:
        return {}
    group = groups[sorted(groups, key=str)[0]]
    _, _, count = struct.unpack_from("<HHH", group, 0)
    images = {}
    for i in range(count):
        width, height, _, _, _, _, _, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        images[(width or 256, height or 256)] = icons.get(icon_id)
    return images


def strings(pe):
    found = {}
    for info in getattr(pe, "FileInfo", None) or []:
        for block in info:
            if getattr(block, "Key", b"") == b"StringFileInfo":
                for table in block.StringTable:
                    found.update({k.decode(): v.decode() for k, v in table.entries.items()})
    return found


icon = ico_images(build / "application-loader.ico")
check({(16, 16), (32, 32), (48, 48), (256, 256)} <= set(icon), f"icon sizes {sorted(icon)}")
setup = next(build.glob("application-loader-*-windows-x64-setup.exe"), None)
check(setup is not None, "no installer in " + str(build))
programs = [
    (build / "bin/application-loader.exe", product),
    (build / "bin/application-loader-cli.exe", product + " (command line)"),
]
if setup is not None:
    programs.append((setup, product + " Setup"))

for path, description in programs:
    pe = pefile.PE(str(path))
    name = path.name
    found = strings(pe)
    check(found.get("ProductName") == product, f"{name}: ProductName {found.get('ProductName')!r}")
    check(found.get("ProductVersion") == version,
          f"{name}: ProductVersion {found.get('ProductVersion')!r}, not {version}")
    check(found.get("FileVersion") == version, f"{name}: FileVersion {found.get('FileVersion')!r}")
    check(found.get("FileDescription") == description,
          f"{name}: FileDescription {found.get('FileDescription')!r}")
    fixed = pe.VS_FIXEDFILEINFO[0] if getattr(pe, "VS_FIXEDFILEINFO", None) else None
    check(fixed is not None and fixed.FileVersionMS == (major << 16 | minor),
          f"{name}: numeric file version")
    group = icon_group(pe)
    # The installer too: makensis takes every image of the .ico.
    check(group == icon, f"{name}: icon {sorted(group)} is not the built .ico's {sorted(icon)}")

window = pefile.PE(str(build / "bin/application-loader.exe"))
manifest = b"".join(resources(window, pefile.RESOURCE_TYPE["RT_MANIFEST"]).values()).decode()
check("PerMonitorV2" in manifest and "true/pm" in manifest, "window: no per-monitor DPI awareness")

for failure in failures:
    print("check-resources:", failure, file=sys.stderr)
if failures:
    sys.exit(1)
print(f"check-resources: icon and version {version} in {len(programs)} files")
