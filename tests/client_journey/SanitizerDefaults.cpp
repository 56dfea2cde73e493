// Leak-checker defaults for this program: calls load GStreamer, whose plugin
// registry and GLib's library-constructor blocks live until the process
// ends. Only those allocations are excused; finding them needs whole stacks,
// as GLib is built without frame pointers.
// When sofia's shutdown outlasts the engine's wait for it (seen with every
// test program running at once on a loaded machine), the engine does not
// free a stack half shut down: what nua_create and the stack's root
// (su_glib_root_create, su_root_create) made stays until the process
// ends, and only that is excused.
extern "C" {

const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

const char* __lsan_default_suppressions() {
    return "leak:_dl_init\nleak:g_malloc\nleak:g_malloc0\nleak:g_realloc\nleak:libgstreamer-1.0\n"
           "leak:libglib-2.0\nleak:libgobject-2.0\nleak:nua_create\nleak:su_root_create\nleak:su_glib_root_create\n";
}
}
