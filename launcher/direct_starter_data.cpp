// The direct starter's program file, carried whole inside this program
// (TDW_DIRECT_STARTER_FILE: the copy of the built tdw-direct that the build
// makes before this file is compiled).
__asm__(
    ".pushsection .rodata\n"
    ".global tdw_direct_starter_begin\n"
    ".global tdw_direct_starter_end\n"
    ".balign 16\n"
    "tdw_direct_starter_begin:\n"
    ".incbin \"" TDW_DIRECT_STARTER_FILE
    "\"\n"
    "tdw_direct_starter_end:\n"
    ".byte 0\n"
    ".popsection\n");
