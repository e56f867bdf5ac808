#!/usr/bin/env python3
"""Writes the lazy-loading stubs of a shared library: for each function it exports, an
entry point of the same name that jumps through a slot. While a slot is empty, the call
goes to a thunk that loads the library (dlopen, by its soname), looks the function up,
stores it in the slot and jumps there with the caller's registers untouched; later calls
jump straight through.
A program linked with the stubs (and --as-needed) no longer loads the library at start.
It may define lda_lazy_<tag>_loading() and lda_lazy_<tag>_loaded(handle), which run just
before and just after the load.

    lazy_stubs.py <library path> <tag> <output.S> <output.c>
"""
import subprocess
import sys


def exported_functions(path):
    out = subprocess.run(["nm", "-D", "--defined-only", path], check=True,
                         capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[1] in ("T", "i"):
            names.add(fields[2].split("@")[0])
    return sorted(names)


def shared_object_name(path):
    out = subprocess.run(["objdump", "-p", path], check=True, capture_output=True,
                         text=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 2 and fields[0] == "SONAME":
            return fields[1]
    sys.exit(f"{path} names no SONAME")


def write_assembly(path, tag, names):
    # The slots start empty (in .bss: nothing for the loader to relocate at start); an
    # empty slot sends the call to its thunk. %r11 is free at a call's entry.
    lines = ['\t.section .note.GNU-stack,"",@progbits',
             "\t.bss", "\t.p2align 3", f"\t.globl lda_lazy_{tag}_slots",
             f"\t.hidden lda_lazy_{tag}_slots", f"lda_lazy_{tag}_slots:",
             f"\t.zero {8 * len(names)}", "\t.text"]
    for i, name in enumerate(names):
        lines += [f"\t.globl {name}", f"\t.type {name},@function", "\t.p2align 4",
                  f"{name}:", f"\tmovq lda_lazy_{tag}_slots+{8 * i}(%rip), %r11",
                  "\ttestq %r11, %r11", f"\tjz .Lthunk_{i}", "\tjmp *%r11",
                  f"\t.size {name},.-{name}"]
    for i in range(len(names)):
        lines += [f".Lthunk_{i}:", f"\tpushq ${i}", "\tjmp .Lcommon"]
    # On entry: the index, then the caller's return address. Keep every argument
    # register (and %al, the vector count of a variadic call) across the lookup.
    saved = ["%rdi", "%rsi", "%rdx", "%rcx", "%r8", "%r9", "%rax"]
    lines += [".Lcommon:"] + [f"\tpushq {r}" for r in saved] + ["\tsubq $136, %rsp"]
    lines += [f"\tmovdqu %xmm{i}, {16 * i}(%rsp)" for i in range(8)]
    lines += [f"\tmovq {136 + 8 * len(saved)}(%rsp), %rdi",
              f"\tcall lda_lazy_{tag}_resolve", "\tmovq %rax, %r11"]
    lines += [f"\tmovdqu {16 * i}(%rsp), %xmm{i}" for i in range(8)]
    lines += ["\taddq $136, %rsp"] + [f"\tpopq {r}" for r in reversed(saved)]
    lines += ["\taddq $8, %rsp", "\tjmp *%r11", ""]
    with open(path, "w") as out:
        out.write("\n".join(lines))


def write_resolver(path, soname, tag, names):
    offsets, position = [], 0
    for name in names:
        offsets.append(position)
        position += len(name) + 1
    text = "".join(name + "\\0" for name in names)
    with open(path, "w") as out:
        out.write(f"""/* Generated: loads {soname} on the first call into it. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

extern void* lda_lazy_{tag}_slots[] __attribute__((visibility("hidden")));
void* lda_lazy_{tag}_resolve(unsigned long index);

static const char kNames[] = "{text}";
static const unsigned kOffsets[] = {{{", ".join(map(str, offsets))}}};

/* A program may define these to prepare the load and to finish it before the first call
   goes on; both run once. */
void lda_lazy_{tag}_loading(void) __attribute__((weak));
void lda_lazy_{tag}_loaded(void* handle) __attribute__((weak));

void* lda_lazy_{tag}_resolve(unsigned long index) {{
  static void* handle;
  if (handle == NULL) {{
    if (lda_lazy_{tag}_loading) lda_lazy_{tag}_loading();
    handle = dlopen("{soname}", RTLD_LAZY | RTLD_GLOBAL);
    if (handle != NULL && lda_lazy_{tag}_loaded) lda_lazy_{tag}_loaded(handle);
  }}
  void* function = handle != NULL ? dlsym(handle, kNames + kOffsets[index]) : NULL;
  if (function == NULL) {{
    fprintf(stderr, "cannot load %s from {soname}: %s\\n", kNames + kOffsets[index], dlerror());
    abort();
  }}
  lda_lazy_{tag}_slots[index] = function;
  return function;
}}
""")


def main():
    library, tag, assembly, resolver = sys.argv[1:5]
    soname = shared_object_name(library)
    names = exported_functions(library)
    write_assembly(assembly, tag, names)
    write_resolver(resolver, soname, tag, names)


if __name__ == "__main__":
    main()
