/*
 * Builds the test PKI by running the openssl tool. Each certificate gets a fresh P-256 key, an
 * extension file, a CSR and a signature from its issuer. Every issuer is made before the
 * certificates it signs. The chained bundle is then assembled from two PEM files, and the client
 * pair is also exported as PKCS#12. processWideAsSystemStore makes one set on first use, points
 * OpenSSL's default trust variables at it, and removes its folder at exit.
 */
#include "support/TestCerts.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace pellix::test {

namespace {

// Wraps one argument in single quotes for the shell that std::system runs.
std::string quote(const std::string& s) { return "'" + s + "'"; }

void openssl(const std::string& arguments) {
    // Output is discarded; only the exit status decides success, and the exception message carries
    // the command.
    std::string command = "openssl " + arguments + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed: " + command);
}

const char* kServerExt =
    "basicConstraints=critical,CA:FALSE\n"
    "keyUsage=critical,digitalSignature,keyEncipherment\n"
    "extendedKeyUsage=serverAuth\n";

}  // namespace

TestCerts::TestCerts() {
    auto path = [this](const std::string& name) { return dir_.file(name); };
    auto newKey = [&](const std::string& name) {
        openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + quote(path(name + ".key")));
        return path(name + ".key");
    };
    // Issues name.pem for name.key, signed by issuer (or self-signed when
    // issuer is empty), with the extensions in ext.
    auto issue = [&](const std::string& name, const std::string& subject, const Pair* issuer, const std::string& ext,
                     int days) {
        // The key comes first because both the CSR and a self-signature use it.
        std::string key = newKey(name);
        std::string extFile = path(name + ".ext");
        writeFile(extFile, ext);
        std::string csr = path(name + ".csr");
        openssl("req -new -key " + quote(key) + " -subj " + quote(subject) + " -out " + quote(csr));
        std::string cert = path(name + ".pem");
        // With an issuer, x509 signs with the issuer's certificate and key, and -CAcreateserial
        // creates a serial file when none exists. Without one, -signkey self-signs with the
        // subject's own key.
        std::string sign = issuer ? "-CA " + quote(issuer->cert) + " -CAkey " + quote(issuer->key) +
                                        " -CAcreateserial"
                                  : "-signkey " + quote(key);
        openssl("x509 -req -in " + quote(csr) + " " + sign + " -days " + std::to_string(days) + " -sha256 -extfile " +
                quote(extFile) + " -out " + quote(cert));
        return Pair{cert, key};
    };
    const std::string caExt = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                              "subjectKeyIdentifier=hash\n";
    const std::string localNames = "subjectAltName=IP:127.0.0.1,DNS:localhost\n";

    // ca must exist first: every later issue given &ca reads its certificate and key files.
    ca = issue("ca", "/CN=Pellix Test Root CA", nullptr, caExt, 3650);
    leaf = issue("leaf", "/CN=localhost", &ca, std::string(kServerExt) + localNames, 365);
    hosLeaf = issue("hos-leaf", "/CN=test.hos.halvane.com", &ca,
                    std::string(kServerExt) +
                        "subjectAltName=DNS:test.hos.halvane.com,DNS:*.test.hos.halvane.com,IP:127.0.0.1\n",
                    365);
    wrongHost = issue("wrong-host", "/CN=wrong.example", &ca, std::string(kServerExt) + "subjectAltName=DNS:wrong.example\n", 365);
    // With -days -1 the end of validity falls one day before signing time.
    expired = issue("expired", "/CN=localhost", &ca, std::string(kServerExt) + localNames, -1);
    selfSigned = issue("self-signed", "/CN=localhost", nullptr, std::string(kServerExt) + localNames, 365);
    // Given caExt so it may sign; it is issued before the chained leaf uses it.
    intermediate = issue("intermediate", "/CN=Pellix Test Intermediate CA", &ca, caExt, 3650);
    Pair chainedLeaf = issue("chained", "/CN=localhost", &intermediate, std::string(kServerExt) + localNames, 365);
    chained.key = chainedLeaf.key;
    chained.cert = path("chained-full.pem");
    // Leaf first, then intermediate: the order in which a server presents its chain.
    writeFile(chained.cert, readFile(chainedLeaf.cert) + readFile(intermediate.cert));
    client = issue("client", "/CN=test-client", &ca,
                   "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n",
                   365);
    p12Password = "pellix-test";
    clientP12 = path("client.p12");
    // -certfile puts the CA certificate into the PKCS#12 beside the client pair.
    openssl("pkcs12 -export -in " + quote(client.cert) + " -inkey " + quote(client.key) + " -certfile " +
            quote(ca.cert) + " -passout " + quote("pass:" + p12Password) + " -out " + quote(clientP12));
}

TestCerts& TestCerts::processWideAsSystemStore() {
    // A function-local static, so it is made once, on the first call, even with threads racing; it
    // is never deleted.
    static TestCerts* certs = [] {
        auto* made = new TestCerts();
        ::setenv("SSL_CERT_FILE", made->ca.cert.c_str(), 1);
        ::setenv("SSL_CERT_DIR", made->dir().c_str(), 1);
        // Kept in statics because the captureless atexit lambda cannot capture them; the pid tells
        // the maker apart from forked children.
        static const pid_t maker = ::getpid();
        static const std::string folder = made->dir();
        // A forked child that exits must not take the parent's files along.
        std::atexit([] {
            if (::getpid() != maker) return;
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        });
        return made;
    }();
    return *certs;
}

// Converts through a throwaway TempDir that is removed when this returns.
std::string TestCerts::der(const std::string& pemFile) {
    TempDir tmp;
    std::string out = tmp.file("cert.der");
    openssl("x509 -in " + quote(pemFile) + " -outform DER -out " + quote(out));
    return readFile(out);
}

}  // namespace pellix::test
