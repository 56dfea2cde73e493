// Leak-checker defaults for this test program: the tones and the SIP engine
// load GStreamer (see GStreamerLeakDefaults.h for what it keeps until the
// process ends). Also excused is the OpenSSL session of each TLS connection
// sofia-sip 1.12 makes (tls_init_secondary, tls_connect), which it never
// frees: the account on TLS would be reported for it.
#include "support/GStreamerLeakDefaults.h"

// When sofia's shutdown outlasts the engine's wait for it (seen with every
// test program running at once on a loaded machine), the engine does not
// free a stack half shut down: what nua_create and the stack's root
// (su_glib_root_create, su_root_create) made stays until the process
// ends, and only that is excused.
extern "C" {

const char* __asan_default_options() { return PELLIX_GSTREAMER_ASAN_OPTIONS; }

const char* __lsan_default_suppressions() {
    return PELLIX_GSTREAMER_LEAK_SUPPRESSIONS "leak:tls_init_secondary\nleak:tls_connect\nleak:nua_create\nleak:su_root_create\nleak:su_glib_root_create\n";
}
}
