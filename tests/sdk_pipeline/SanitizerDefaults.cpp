// Leak-checker defaults for this program, which starts the SIP engine and so
// GStreamer: see GStreamerLeakDefaults.h.
#include "support/GStreamerLeakDefaults.h"

extern "C" {

const char* __asan_default_options() { return PELLIX_GSTREAMER_ASAN_OPTIONS; }

const char* __lsan_default_suppressions() { return PELLIX_GSTREAMER_LEAK_SUPPRESSIONS; }
}
