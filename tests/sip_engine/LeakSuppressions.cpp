// GStreamer, asked once whether a G.729 encoder is installed, keeps its
// plugin registry in glib allocations for the life of the process; the leak
// checker would report them at exit. Only glib's own allocations are waived.
// sofia-sip 1.12 never frees the OpenSSL session of a TLS connection it made
// (tls_init_secondary, tls_connect): the SIP-over-TLS tests would be
// reported for it. OpenSSL is built without frame pointers, so the stacks
// the checker takes end inside it; in this program only sofia's TLS
// allocates through OpenSSL, so its libraries are waived whole. (Whole
// stacks would name sofia's functions, but unwinding them at every
// allocation slows the process-exit test enough to lose its race.)
// When sofia's shutdown outlasts the engine's wait for it (seen with every
// test program running at once on a loaded machine), the engine does not
// free a stack half shut down, and what sofia made for it stays until the
// process ends; as with OpenSSL, the stacks end inside sofia, so its library
// is waived whole in this program.
// With no plugin registry cached, on a busy machine, GStreamer's first start
// (building the registry) has left a block that the SRT library, which a
// GStreamer plugin links, allocated as it loaded and never frees. Built
// without frame pointers, its stack ends inside that library, which is
// waived whole: nothing in this program uses SRT.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:g_malloc\nleak:g_malloc0\nleak:g_realloc\nleak:libgstreamer-1.0\nleak:libglib-2.0\nleak:libgobject-2.0\n"
           "leak:libcrypto.so\nleak:libssl.so\nleak:libsofia-sip-ua.so\nleak:libsrt-gnutls.so\n";
}
