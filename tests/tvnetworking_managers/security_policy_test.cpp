// Trust decisions of TVSecurityPolicy on real certificate chains.
#include <gtest/gtest.h>


#include "ManagerFixture.h"
#include "TVNetworking/TVSecurityPolicy.h"
#include "platform/Bundle.h"
#include "support/LogCapture.h"

namespace pellix::tvtest {
namespace {

using platform::ServerTrust;

using test::LogCapture;

// The chain the server presents; SelfSignedWithCA is the self-signed chain with the CA's DER
// appended after it.
enum class Chain { Leaf, WrongHost, Expired, SelfSigned, Chained, SelfSignedWithCA };

ServerTrust trustFor(Chain chain, const std::string& host = "127.0.0.1") {
    auto& c = certs();
    std::vector<Bytes> ders;
    switch (chain) {
        case Chain::Leaf: ders = derChain(c.leaf.cert); break;
        case Chain::WrongHost: ders = derChain(c.wrongHost.cert); break;
        case Chain::Expired: ders = derChain(c.expired.cert); break;
        case Chain::SelfSigned: ders = derChain(c.selfSigned.cert); break;
        case Chain::Chained: ders = derChain(c.chained.cert); break;
        case Chain::SelfSignedWithCA:
            // The pin-append attack: an untrusted server appends the pinned CA.
            ders = derChain(c.selfSigned.cert);
            ders.push_back(der(c.ca.cert));
            break;
    }
    return ServerTrust(ders, host);
}

// None yields no pin set at all, while Empty yields a set with no members; with certificate
// pinning the empty set refuses even a valid leaf.
enum class Pin { None, Empty, CA, Leaf, Intermediate, SelfSigned };

struct Case {
    const char* name;
    // The mode is a raw unsigned rather than an enum, so the table can pass 7, a value outside the
    // named modes, which must be refused.
    unsigned mode;
    Pin pin;
    bool allowInvalid;
    bool validatesDomain;
    Chain chain;
    // An empty host means no domain is handed to the evaluation; a set host is compared with the
    // chain when validatesDomain is true.
    std::optional<std::string> host;
    bool trusted;
};

std::optional<TVDataSet> pinsFor(Pin pin) {
    auto& c = certs();
    switch (pin) {
        case Pin::None: return std::nullopt;
        case Pin::Empty: return TVDataSet{};
        case Pin::CA: return TVDataSet{der(c.ca.cert)};
        case Pin::Leaf: return TVDataSet{der(c.leaf.cert)};
        case Pin::Intermediate: return TVDataSet{der(c.intermediate.cert)};
        case Pin::SelfSigned: return TVDataSet{der(c.selfSigned.cert)};
    }
    // Reached only for a Pin value outside the enumerators; it keeps the function from ending
    // without a return.
    return std::nullopt;
}

class TrustMatrix : public ::testing::TestWithParam<Case> {};

TEST_P(TrustMatrix, Decides) {
    const Case& k = GetParam();
    // Pins are given at creation, then the two flags are set, then one trust is evaluated; the
    // case name is printed on failure.
    auto policy = TVSecurityPolicy::policyWithPinningMode(k.mode, pinsFor(k.pin));
    policy->setAllowInvalidCertificates(k.allowInvalid);
    policy->setValidatesDomainName(k.validatesDomain);
    EXPECT_EQ(policy->evaluateServerTrust(trustFor(k.chain), k.host), k.trusted) << k.name;
}

// Short aliases for the pinning modes so each table row fits on a line.
constexpr unsigned None = TVSSLPinningModeNone, Key = TVSSLPinningModePublicKey, Cert = TVSSLPinningModeCertificate;
const std::optional<std::string> ip = "127.0.0.1";

// Each row is one decision, and rows differ from their neighbours in a single field:
// default_other_host refuses a valid leaf asked for other.example, while
// cert_pinned_leaf_no_domain_check accepts the same leaf and host once validatesDomain is false.
// Case::name becomes the test name, so names must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Policies, TrustMatrix,
    ::testing::Values(
        // The default policy: system trust plus the host name.
        Case{"default_valid", None, Pin::None, false, true, Chain::Leaf, ip, true},
        Case{"default_valid_through_intermediate", None, Pin::None, false, true, Chain::Chained, ip, true},
        Case{"default_other_host", None, Pin::None, false, true, Chain::Leaf, "other.example", false},
        Case{"default_wrong_host_certificate", None, Pin::None, false, true, Chain::WrongHost, ip, false},
        Case{"default_expired", None, Pin::None, false, true, Chain::Expired, ip, false},
        Case{"default_unknown_ca", None, Pin::None, false, true, Chain::SelfSigned, ip, false},
        // The SDK's policy: everything goes.
        Case{"sdk_expired", None, Pin::None, true, false, Chain::Expired, ip, true},
        Case{"sdk_self_signed", None, Pin::None, true, false, Chain::SelfSigned, ip, true},
        Case{"sdk_wrong_host", None, Pin::None, true, false, Chain::WrongHost, ip, true},
        // No domain check, invalid refused: the chain alone decides.
        Case{"no_domain_check_wrong_host", None, Pin::None, false, false, Chain::WrongHost, ip, true},
        Case{"no_domain_check_expired", None, Pin::None, false, false, Chain::Expired, ip, false},
        // Certificate pinning.
        Case{"cert_empty_pins", Cert, Pin::Empty, false, true, Chain::Leaf, ip, false},
        Case{"cert_pinned_leaf", Cert, Pin::Leaf, false, true, Chain::Leaf, ip, true},
        Case{"cert_pinned_ca", Cert, Pin::CA, false, true, Chain::Leaf, ip, true},
        Case{"cert_pinned_intermediate", Cert, Pin::Intermediate, false, true, Chain::Chained, ip, true},
        Case{"cert_intermediate_pin_other_chain", Cert, Pin::Intermediate, false, true, Chain::Leaf, ip, false},
        Case{"cert_pinned_leaf_other_server", Cert, Pin::Leaf, false, true, Chain::Chained, ip, false},
        Case{"cert_pinned_leaf_wrong_host", Cert, Pin::Leaf, false, true, Chain::Leaf, "other.example", false},
        Case{"cert_pinned_leaf_no_domain_check", Cert, Pin::Leaf, false, false, Chain::Leaf, "other.example", true},
        Case{"cert_self_signed_pinned_invalid_allowed", Cert, Pin::SelfSigned, true, true, Chain::SelfSigned, ip,
             true},
        Case{"cert_self_signed_pinned_invalid_refused", Cert, Pin::SelfSigned, false, true, Chain::SelfSigned, ip,
             false},
        Case{"cert_pin_append_attack", Cert, Pin::CA, true, true, Chain::SelfSignedWithCA, ip, false},
        Case{"cert_pin_append_attack_strict", Cert, Pin::CA, false, true, Chain::SelfSignedWithCA, ip, false},
        // Public-key pinning.
        Case{"key_pinned_ca", Key, Pin::CA, false, true, Chain::Leaf, ip, true},
        Case{"key_pinned_leaf", Key, Pin::Leaf, false, true, Chain::Leaf, ip, true},
        Case{"key_other_key", Key, Pin::Leaf, false, true, Chain::Chained, ip, false},
        Case{"key_self_signed_pinned_invalid_allowed", Key, Pin::SelfSigned, true, true, Chain::SelfSigned, ip, true},
        Case{"key_self_signed_unpinned_invalid_allowed", Key, Pin::Leaf, true, true, Chain::SelfSigned, ip, false},
        Case{"key_pin_append_attack", Key, Pin::CA, true, true, Chain::SelfSignedWithCA, ip, false},
        Case{"key_pin_append_attack_strict", Key, Pin::CA, false, true, Chain::SelfSignedWithCA, ip, false},
        Case{"unknown_mode", 7, Pin::Leaf, false, true, Chain::Leaf, ip, false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(TVSecurityPolicy, DefaultsAndFactories) {
    auto policy = TVSecurityPolicy::defaultPolicy();
    EXPECT_EQ(policy->SSLPinningMode(), TVSSLPinningModeNone);
    EXPECT_FALSE(policy->pinnedCertificates());
    EXPECT_FALSE(policy->pinnedPublicKeys());
    EXPECT_FALSE(policy->allowInvalidCertificates());
    EXPECT_TRUE(policy->validatesDomainName());

    // Creating a policy with certificate pins fills pinnedPublicKeys as well, one key for the one
    // certificate, even in certificate mode.
    auto pinned = TVSecurityPolicy::policyWithPinningMode(Cert, TVDataSet{der(certs().leaf.cert)});
    ASSERT_TRUE(pinned->pinnedPublicKeys());
    EXPECT_EQ(pinned->pinnedPublicKeys()->size(), 1u);
    // Clearing the certificates also empties the keys, so the keys follow the pinned certificates.
    pinned->setPinnedCertificates(std::nullopt);
    EXPECT_FALSE(pinned->pinnedPublicKeys());
}

TEST(TVSecurityPolicy, SelfSignedDomainCheckWithoutPinsIsRefusedWithLogLine) {
    LogCapture log;
    auto policy = TVSecurityPolicy::defaultPolicy();
    policy->setAllowInvalidCertificates(true);
    // Allowing invalid certificates while still checking the domain, with no pins, refuses a
    // self-signed chain and writes exactly the one kDomainWithoutPinningLogLine.
    EXPECT_FALSE(policy->evaluateServerTrust(trustFor(Chain::SelfSigned), std::string("127.0.0.1")));
    EXPECT_EQ(log.lines(), std::vector<std::string>{TVSecurityPolicy::kDomainWithoutPinningLogLine});
    // Without a host the refusal does not apply, and nothing is logged.
    EXPECT_TRUE(policy->evaluateServerTrust(trustFor(Chain::SelfSigned), std::nullopt));
    // The count stays at 1, so the host-less evaluation added no line.
    EXPECT_EQ(log.lines().size(), 1u);

    // The SDK's settings never log.
    auto sdk = TVSecurityPolicy::defaultPolicy();
    sdk->setAllowInvalidCertificates(true);
    sdk->setValidatesDomainName(false);
    // The trust's host and the checked host are both other.example, on an expired chain; the
    // evaluation passes and the log still has one line.
    EXPECT_TRUE(sdk->evaluateServerTrust(trustFor(Chain::Expired, "other.example"), std::string("other.example")));
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST(TVSecurityPolicy, UnreadablePinAddsNothingAndOthersStillWork) {
    // The first pin is not DER, so only the CA contributes a key (size 1); in both modes that key
    // alone still accepts the leaf chain, and << mode labels any failure.
    TVDataSet pins{bytesOf("not a certificate"), der(certs().ca.cert)};
    for (unsigned mode : {Cert, Key}) {
        auto policy = TVSecurityPolicy::policyWithPinningMode(mode, pins);
        ASSERT_TRUE(policy->pinnedPublicKeys());
        EXPECT_EQ(policy->pinnedPublicKeys()->size(), 1u);
        EXPECT_TRUE(policy->evaluateServerTrust(trustFor(Chain::Leaf), ip)) << mode;
    }
}

TEST(TVSecurityPolicy, ArchiveAndCopyKeepSettingsAndRebuildKeys) {
    auto policy = TVSecurityPolicy::policyWithPinningMode(Key, TVDataSet{der(certs().ca.cert)});
    policy->setAllowInvalidCertificates(true);
    policy->setValidatesDomainName(false);
    auto archived = policy->encodeWithCoder();
    // The archive holds no public keys, so decoding must rebuild them from the pinned certificates
    // to match the original.
    EXPECT_FALSE(archived.contains("pinnedPublicKeys"));
    for (const auto& other : {TVSecurityPolicy::initWithCoder(archived), policy->copy()}) {
        EXPECT_EQ(other->SSLPinningMode(), Key);
        EXPECT_TRUE(other->allowInvalidCertificates());
        EXPECT_FALSE(other->validatesDomainName());
        EXPECT_EQ(other->pinnedCertificates(), policy->pinnedCertificates());
        EXPECT_EQ(other->pinnedPublicKeys(), policy->pinnedPublicKeys());
    }
    // Archiving a policy that has no pins and decoding it still gives a policy without pinned
    // certificates.
    EXPECT_FALSE(TVSecurityPolicy::initWithCoder(TVSecurityPolicy::defaultPolicy()->encodeWithCoder())
                     ->pinnedCertificates());
}

TEST(TVSecurityPolicy, CertificatesInBundleAreTheCerFiles) {
    test::TempDir dir;
    test::writeFile(dir.file("a.cer"), textOf(der(certs().ca.cert)));
    test::writeFile(dir.file("copy-of-a.cer"), textOf(der(certs().ca.cert)));
    test::writeFile(dir.file("b.cer"), textOf(der(certs().leaf.cert)));
    test::writeFile(dir.file("c.pem"), textOf(der(certs().intermediate.cert)));
    auto bundle = platform::Bundle::bundleWithPath(dir.path());
    ASSERT_TRUE(bundle);
    auto set = TVSecurityPolicy::certificatesInBundle(*bundle);
    // Of the three .cer files, a and copy-of-a have the same bytes and collapse into one entry,
    // and c.pem is ignored, leaving two certificates.
    EXPECT_EQ(set, (TVDataSet{der(certs().ca.cert), der(certs().leaf.cert)}));

    // The default pins come from the main bundle, read once.
    platform::Bundle::mainBundle().setResourcePath(dir.path());
    EXPECT_EQ(TVSecurityPolicy::defaultPinnedCertificates(), set);
    // d.cer is written after the first read, yet the count stays 2, so the defaults are not reread
    // from the bundle.
    test::writeFile(dir.file("d.cer"), textOf(der(certs().chained.cert)));
    EXPECT_EQ(TVSecurityPolicy::defaultPinnedCertificates().size(), 2u);
    // A certificate-mode policy created without pins takes the two cached defaults.
    EXPECT_EQ(TVSecurityPolicy::policyWithPinningMode(Cert)->pinnedCertificates()->size(), 2u);
}

}  // namespace
}  // namespace pellix::tvtest
