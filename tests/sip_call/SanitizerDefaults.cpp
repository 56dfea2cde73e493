// Leak-checker defaults for this test program: the tones load GStreamer, and
// GLib allocates a block in its library constructor that it never frees.
// Only allocations made while libraries load are excused; that needs whole
// stacks, as GLib is built without frame pointers. So is the OpenSSL session
// of each TLS connection sofia-sip 1.12 makes (tls_init_secondary,
// tls_connect), which it never frees: the account on TLS would be reported
// for it.
extern "C" {

const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

const char* __lsan_default_suppressions() { return "leak:_dl_init\nleak:tls_init_secondary\nleak:tls_connect\n"; }

}
