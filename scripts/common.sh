# Shared by scripts/run and scripts/test.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
deps_dir=${TDW_DEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/tidewell-deps}
imgui_dir=$(cat "$deps_dir/imgui-path" 2>/dev/null || true)
lua_dir=$(cat "$deps_dir/lua-path" 2>/dev/null || true)
zlib_source_dir=$(cat "$deps_dir/zlib-path" 2>/dev/null || true)
jobs=${TDW_JOBS:-$(nproc 2>/dev/null || echo 4)}
