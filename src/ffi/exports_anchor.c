/* The shared library's code lives in the core archive; this unit only gives
 * the linker a target to hang it on. */
typedef int tarnvale_exports_anchor;
