// A host that uses sofia-sip itself and loads the SIP engine as a plugin.
// sofia-sip is loaded first, its symbols global, as such a host has it (and
// as a sofia-sip linked with -Bsymbolic-functions behaves in any program):
// sofia's own calls then never reach a definition in the engine's library.
// The plugin holds the engine's tests of waking on its sockets and of
// giving up a connection its registration left; they run here as they run
// in the engine's own test program.
#include <dlfcn.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (!::dlopen("libsofia-sip-ua.so.0", RTLD_NOW | RTLD_GLOBAL)) {
        std::fprintf(stderr, "cannot load sofia-sip: %s\n", ::dlerror());
        return 1;
    }
    void* plugin = ::dlopen(PELLIX_SIP_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    if (!plugin) {
        std::fprintf(stderr, "cannot load the plugin: %s\n", ::dlerror());
        return 1;
    }
    using Run = int (*)(int, char**);
    auto run = reinterpret_cast<Run>(::dlsym(plugin, "pellix_plugin_tests_main"));
    if (!run) {
        std::fprintf(stderr, "the plugin has no tests: %s\n", ::dlerror());
        return 1;
    }
    // The plugin stays loaded until the process ends: sofia's and GLib's
    // threads and destructors may still run its code.
    return run(argc, argv);
}
