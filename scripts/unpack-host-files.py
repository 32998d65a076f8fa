"""Copies the files a host needs out of a built wheel into a folder.

Usage: unpack-host-files.py WHEEL FOLDER

Those are the files at the wheel's top level (the two extension modules and
any stubs beside them); the wheel's metadata is for pip and stays behind.
"""
import os
import sys
import zipfile


def main(wheel, folder):
    os.makedirs(folder, exist_ok=True)
    with zipfile.ZipFile(wheel) as archive:
        names = [n for n in archive.namelist() if "/" not in n]
        if not any(n.startswith("Varnel.") for n in names) or \
                not any(n.startswith("Kestrin.") for n in names):
            sys.exit(f"{wheel} lacks a module: it holds {names}")
        for name in names:
            path = os.path.join(folder, name)
            with archive.open(name) as source, open(path, "wb") as target:
                target.write(source.read())
            mode = archive.getinfo(name).external_attr >> 16 & 0o777
            if mode:
                os.chmod(path, mode)
            print(path)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[2])
    main(sys.argv[1], sys.argv[2])
