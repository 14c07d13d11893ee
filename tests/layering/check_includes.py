#!/usr/bin/env python3
"""Fails when a source file includes from a layer above its own.

Every folder under platform/, src/ and tools/ belongs to a layer (the longest matching prefix in
LAYERS below); a project include ("platform/...", "src/...", "tools/...", "tests/...") must
point into the file's own layer or into one the table allows. A file in a folder the table does
not know is an error too, so that a new layer is placed in the table when it is added. So is a
file at the repository's root that is not one of ROOT_FILES: what a manual run leaves there (a
job file, settings, a program built by hand) must not be committed.

    check_includes.py [ROOT]      (ROOT defaults to the repository this script lives in)

Exit code 0 when every include points the right way, 1 with one line per wrong include.
"""
import pathlib
import re
import subprocess
import sys

# The files that belong at the repository's root.
ROOT_FILES = {".clang-format", ".editorconfig", ".gitignore", "CMakeLists.txt", "README.md"}

PLATFORM = ["platform/os", "platform/ui", "platform/zip", "platform/nx", "platform/nx/remote"]
RESOURCES = ["src/resources"]

# layer -> the layers its files may include (besides its own). Lowest layers first.
LAYERS = {
    "platform/os": [],
    "platform/ui": ["platform/os"],
    "platform/zip": ["platform/os"],
    "platform/nx": ["platform/os"],
    "platform/nx/remote": ["platform/nx", "platform/os"],
    # The program's pictures: resource paths only (Qt Core), usable by every layer of src/.
    "src/resources": [],
    "src/core": PLATFORM + RESOURCES,
    "src/messaging": PLATFORM + RESOURCES + ["src/core"],
    "src/connect": PLATFORM + RESOURCES + ["src/core"],
    "src/notify": PLATFORM + RESOURCES + ["src/core"],
    "src/run": PLATFORM + RESOURCES + ["src/core", "src/connect", "src/messaging", "src/notify"],
    "src/service": PLATFORM + RESOURCES + ["src/core"],
    "src/app": PLATFORM + RESOURCES + ["src/core", "src/connect", "src/messaging", "src/notify",
                                       "src/run", "src/service"],
    "tools/nxserver": PLATFORM,
}

SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"((?:platform|src|tools|tests)/[^"]+)"')


def layer_of(path):
    """The longest layer prefix of a repository-relative path, or None."""
    best = None
    for layer in LAYERS:
        if path == layer or path.startswith(layer + "/"):
            if best is None or len(layer) > len(best):
                best = layer
    return best


def allowed(layer, target):
    if layer_of(target) == layer:
        return True
    return any(target == a or target.startswith(a + "/") for a in LAYERS[layer])


def root_files(root):
    """The files at the root: those git tracks there, or (outside a git checkout) those present."""
    try:
        listed = subprocess.run(["git", "-C", str(root), "ls-files"], capture_output=True,
                                text=True, check=True).stdout.splitlines()
        return sorted({name for name in listed if "/" not in name})
    except (OSError, subprocess.CalledProcessError):
        return sorted(p.name for p in root.iterdir() if p.is_file())


def check(root):
    problems = [f"{name}: a file at the repository's root that does not belong there"
                for name in root_files(root) if name not in ROOT_FILES]
    for top in ("platform", "src", "tools"):
        for file in sorted((root / top).rglob("*")):
            if file.suffix not in SOURCE_SUFFIXES or not file.is_file():
                continue
            rel = file.relative_to(root).as_posix()
            layer = layer_of(rel)
            if layer is None:
                problems.append(f"{rel}: in no known layer (add its folder to {__file__})")
                continue
            for number, line in enumerate(file.read_text(errors="replace").splitlines(), 1):
                m = INCLUDE.match(line)
                if m and not allowed(layer, m.group(1)):
                    problems.append(f"{rel}:{number}: {layer} must not include {m.group(1)}")
    return problems


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parents[2])
    problems = check(root.resolve())
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) against the layering")
        return 1
    print("every include points down or within its layer")
    return 0


if __name__ == "__main__":
    sys.exit(main())
