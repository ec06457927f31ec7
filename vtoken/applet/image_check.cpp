/*
 * Checks a loaded TokenImage for content that a token could not reach through its own commands,
 * collecting a message for every problem instead of stopping at the first. ImageProblems walks the
 * image, then each application and each container, and hands PINs, file maps, key pairs and
 * certificates to the helpers. Each helper appends to the shared problems list, prefixing its
 * messages with a path such as "application X container Y".
 */
#include "vtoken/applet/image_check.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <set>

#include "vtoken/applet/core_support.h"

namespace vtoken {

namespace {

// An empty PIN value and more tries left than maxRetries are checked separately, so both can be
// reported for one PIN.
void CheckPin(const std::string& where, const PinRecord& pin, std::vector<std::string>* problems) {
    if (pin.value.empty())
        problems->push_back(where + ": empty PIN");
    if (pin.triesLeft > pin.maxRetries)
        problems->push_back(where + ": more tries left than allowed");
}

void CheckKeyPair(const std::string& where, const KeyPairRecord& key, std::vector<std::string>* problems) {
    // A pair without a kind must carry zero bits and no DER; anything else there is reported.
    if (key.kind == KeyKind::None) {
        if (key.bits != 0 || !key.privateKeyDer.empty())
            problems->push_back(where + ": key material without a key kind");
        return;
    }
    const unsigned char* p = key.privateKeyDer.data();
    EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key.privateKeyDer.size()));
    // d2i_AutoPrivateKey advances p past what it parsed, so p stopping short of the end means
    // trailing bytes after a valid key, also reported as not parsing.
    if (pkey == nullptr || p != key.privateKeyDer.data() + key.privateKeyDer.size()) {
        problems->push_back(where + ": the private key does not parse");
    } else if (key.kind == KeyKind::Rsa &&
               (!EVP_PKEY_is_a(pkey, "RSA") || static_cast<uint32_t>(EVP_PKEY_get_bits(pkey)) != key.bits)) {
        problems->push_back(where + ": not an RSA key of " + std::to_string(key.bits) + " bits");
    } else if (key.kind == KeyKind::Sm2 && (!(EVP_PKEY_is_a(pkey, "SM2") || EVP_PKEY_is_a(pkey, "EC")) ||
                                            key.bits != 256 || EVP_PKEY_get_bits(pkey) != 256)) {
        problems->push_back(where + ": not an SM2 key");
    }
    // Reached on every path after parsing, including a failed parse where pkey is null, which
    // EVP_PKEY_free accepts.
    EVP_PKEY_free(pkey);
}

void CheckCertificate(const std::string& where, const std::vector<uint8_t>& der, std::vector<std::string>* problems) {
    // An empty slot means no certificate and is not a problem.
    if (der.empty())
        return;
    const unsigned char* p = der.data();
    X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (certificate == nullptr)
        problems->push_back(where + ": the certificate does not parse");
    X509_free(certificate);
}

void CheckFiles(const std::string& where, const std::map<std::string, TokenFile>& files,
                std::vector<std::string>* problems) {
    for (const auto& [name, file] : files) {
        if (name.empty())
            problems->push_back(where + ": a file without a name");
        // The declared size must match the stored bytes exactly.
        if (file.content.size() != file.size)
            problems->push_back(where + " file " + name + ": content of " + std::to_string(file.content.size()) +
                                " bytes, declared " + std::to_string(file.size));
    }
}

} // namespace

std::vector<std::string> ImageProblems(const TokenImage& image) {
    std::vector<std::string> problems;
    if (image.serial.empty())
        problems.push_back("no serial number");
    if (UsedSpace(image) > image.totalSpace)
        problems.push_back("more space used than the token has");
    std::set<uint16_t> applicationIds;
    for (const auto& [appName, app] : image.applications) {
        const std::string where = "application " + appName;
        // insert returns false for a repeat, so a second application with id 3 is reported the
        // same way as a zero id.
        if (app.id == 0 || !applicationIds.insert(app.id).second)
            problems.push_back(where + ": id " + std::to_string(app.id) + " is zero or taken twice");
        CheckPin(where + " admin PIN", app.adminPin, &problems);
        CheckPin(where + " user PIN", app.userPin, &problems);
        CheckFiles(where, app.files, &problems);
        CheckFiles(where, app.filesEx, &problems);
        // Container ids need only be unique within their application, so the set starts empty for
        // each application.
        std::set<uint16_t> containerIds;
        for (const auto& [containerName, container] : app.containers) {
            const std::string in = where + " container " + containerName;
            if (container.id == 0 || !containerIds.insert(container.id).second)
                problems.push_back(in + ": id " + std::to_string(container.id) + " is zero or taken twice");
            CheckKeyPair(in + " signature pair", container.signingKey, &problems);
            CheckKeyPair(in + " exchange pair", container.exchangeKey, &problems);
            CheckCertificate(in + " signature certificate", container.signingCertificate, &problems);
            CheckCertificate(in + " exchange certificate", container.exchangeCertificate, &problems);
        }
    }
    return problems;
}

} // namespace vtoken
