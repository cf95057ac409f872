/* Debian's Lua configuration names the host's multiarch triplet, which its
 * build writes into this header; the benchmark programs load no modules, so
 * the paths it goes into are never used. */
#define DEB_HOST_MULTIARCH "arm-none-eabi"
