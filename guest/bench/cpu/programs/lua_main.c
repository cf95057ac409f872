/* Lua 5.4 (Debian's source package, built for the handheld's CPU) running
 * a script of table, string and arithmetic work (script.lua), with the base,
 * table, string, math, coroutine and utf8 libraries. The script's result is
 * the checksum. */
#include <stdlib.h>

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"
#include "prog.h"

extern const char prog_lua_script[];
extern const unsigned prog_lua_script_size;

static void* allocate(void* ud, void* p, size_t old_size, size_t new_size) {
    (void)ud, (void)old_size;
    if (new_size == 0) {
        free(p);
        return NULL;
    }
    return realloc(p, new_size);
}

static void report_error(lua_State* L) {
    const char* message = lua_tostring(L, -1);
    unsigned n = 0;
    while (message && message[n]) n++;
    prog_write("lua: ", 5);
    if (message) prog_write(message, n);
    prog_write("\n", 1);
}

int prog_main(unsigned scale) {
    lua_State* L = lua_newstate(allocate, NULL);
    if (!L) return 1;
    static const luaL_Reg libraries[] = {{LUA_GNAME, luaopen_base},          {LUA_TABLIBNAME, luaopen_table},
                                         {LUA_STRLIBNAME, luaopen_string},   {LUA_MATHLIBNAME, luaopen_math},
                                         {LUA_COLIBNAME, luaopen_coroutine}, {LUA_UTF8LIBNAME, luaopen_utf8}};
    for (unsigned i = 0; i < sizeof libraries / sizeof libraries[0]; i++) {
        luaL_requiref(L, libraries[i].name, libraries[i].func, 1);
        lua_pop(L, 1);
    }
    lua_pushinteger(L, (lua_Integer)scale);
    lua_setglobal(L, "SCALE");
    if (luaL_loadbuffer(L, prog_lua_script, prog_lua_script_size, "=script") != LUA_OK ||
        lua_pcall(L, 0, 1, 0) != LUA_OK) {
        report_error(L);
        return 2;
    }
    uint32_t sum = (uint32_t)lua_tointeger(L, -1);
    lua_close(L);
    prog_report("lua", sum);
    return 0;
}
