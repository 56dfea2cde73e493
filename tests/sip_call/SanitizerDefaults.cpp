// Leak-checker defaults for this test program: the tones and the SIP engine
// load GStreamer (see GStreamerLeakDefaults.h for what it keeps until the
// process ends). Also excused is the OpenSSL session of each TLS connection
// sofia-sip 1.12 makes (tls_init_secondary, tls_connect), which it never
// frees: the account on TLS would be reported for it.
#include "support/GStreamerLeakDefaults.h"

extern "C" {

const char* __asan_default_options() { return PELLIX_GSTREAMER_ASAN_OPTIONS; }

const char* __lsan_default_suppressions() {
    return PELLIX_GSTREAMER_LEAK_SUPPRESSIONS "leak:tls_init_secondary\nleak:tls_connect\n";
}
}
