"""The app and the bindings compile without the engine's headers.

Reads the build's compile_commands.json and fails when an include flag of an app target (built in
clients/vesk-ffi/ios or clients/vesk-mac) or of a bindings target names clients/vesk-core/src. The
engine reaches them only through the facade's library, whose C header and the bindings' generated
records are all they see.

Usage: engine_headers_test.py BUILD_DIR SOURCE_DIR
"""
import json
import os
import re
import shlex
import sys

APP_DIRS = ("clients/vesk-ffi/ios", "clients/vesk-mac")
BINDINGS = {
    "veskffi_bindings", "veskffi_folder_job_example", "ffi_bindings_test", "ffi_exports_test",
    "ffi_c_abi_test", "ffi_folder_job_test", "ffi_mobile_test", "vesk-test-harness",
}
# The one app test that builds against the engine: the reader on the open-edits list the engine's
# recorder writes, which the bindings have no call for.
ENGINE_ALLOWED = {"sync_activity_engine_test"}
INCLUDE_FLAGS = ("-I", "-isystem", "-iquote", "-idirafter")


def include_dirs(command):
    words = shlex.split(command)
    for i, word in enumerate(words):
        for flag in INCLUDE_FLAGS:
            if word == flag and i + 1 < len(words):
                yield words[i + 1]
            elif word.startswith(flag) and len(word) > len(flag):
                yield word[len(flag):]


def main(build, source):
    engine = os.path.realpath(os.path.join(source, "clients", "vesk-core", "src"))
    build = os.path.realpath(build)
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    checked, faults = set(), []
    for entry in entries:
        found = re.search(r"CMakeFiles/([^/]+)\.dir/", entry["command"])
        if not found:
            continue
        target = found.group(1)
        where = os.path.relpath(os.path.realpath(entry["directory"]), build)
        in_app = any(where == d or where.startswith(d + "/") for d in APP_DIRS)
        if not (in_app or target in BINDINGS) or target in ENGINE_ALLOWED:
            continue
        checked.add(target)
        for d in include_dirs(entry["command"]):
            full = os.path.realpath(os.path.join(entry["directory"], d))
            if full == engine or full.startswith(engine + os.sep):
                faults.append(f"{target}: {entry['file']} is compiled with {d}")
    if "veskffi_bindings" not in checked:
        print("no bindings target in compile_commands.json")
        return 1
    for fault in faults:
        print(fault)
    print(f"{len(checked)} targets checked, {len(faults)} with the engine's headers")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
