// Leak-checker defaults for a test program in which the SIP engine starts:
// the engine starts GStreamer on a thread of its own as it starts. GLib
// allocates a block in its library constructor and never frees it, and
// GStreamer keeps its plugin registry, with the names it interns in GLib,
// for the life of the process; the leak checker would report them at exit.
// Only allocations made while libraries load or while the registry is read
// are excused. That needs whole stacks: GLib and GStreamer are built without
// frame pointers, so the fast unwinder stops at g_malloc and could not tell
// those blocks from a GStreamer object we forgot to release.
//
// A program's SanitizerDefaults.cpp returns these from
// __asan_default_options and __lsan_default_suppressions.
#pragma once

#define PELLIX_GSTREAMER_ASAN_OPTIONS "fast_unwind_on_malloc=0"
#define PELLIX_GSTREAMER_LEAK_SUPPRESSIONS "leak:_dl_init\nleak:g_intern_string\nleak:gst_update_registry\n"
