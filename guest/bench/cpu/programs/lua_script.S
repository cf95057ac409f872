@ The Lua program's script, as read-only data.
    .section .rodata.prog_lua_script, "a", %progbits
    .global prog_lua_script
    .global prog_lua_script_size
    .balign 4
prog_lua_script:
    .incbin "script.lua"
prog_lua_script_end:
    .byte 0
    .balign 4
prog_lua_script_size:
    .word prog_lua_script_end - prog_lua_script
