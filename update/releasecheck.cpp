// Checks a downloaded release against what the feed announced: its SHA-256 and the publisher's signature.
#include "releasecheck.h"

#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>

namespace {

constexpr qsizetype kKeyBytes = 32;
constexpr qsizetype kSignatureBytes = 64;

using KeyHandle = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

const unsigned char *bytesOf(QByteArrayView bytes)
{
    // OpenSSL wants a pointer even for no bytes.
    static const unsigned char kNothing = 0;
    return bytes.isEmpty() ? &kNothing : reinterpret_cast<const unsigned char *>(bytes.data());
}

KeyHandle publicKey(const QByteArray &raw)
{
    KeyHandle key(raw.size() == kKeyBytes ? EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                                        bytesOf(raw), size_t(raw.size()))
                                          : nullptr,
                  &EVP_PKEY_free);
    return key;
}

// Strict base64: an input with any other character, or bad padding, decodes to nothing.
QByteArray decodeBase64(const QString &text)
{
    const auto result
        = QByteArray::fromBase64Encoding(text.trimmed().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    return result ? *result : QByteArray();
}

} // namespace

PublicKeySetting readPublicKey(const QString &setting)
{
    PublicKeySetting key;
    if (setting.trimmed().isEmpty())
        return key;
    key.raw = decodeBase64(setting);
    key.state = publicKey(key.raw) ? PublicKeySetting::Valid : PublicKeySetting::Malformed;
    // A refused key leaves its reason in this thread's OpenSSL error queue, where the TLS code of the
    // network layer, which shares the library, would otherwise find it.
    ERR_clear_error();
    if (key.state == PublicKeySetting::Malformed)
        key.raw.clear();
    return key;
}

QByteArray sha256Hex(QByteArrayView bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytesOf(bytes), size_t(bytes.size()), digest, &length, EVP_sha256(), nullptr) != 1) {
        ERR_clear_error();
        return QByteArray();
    }
    return QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex();
}

bool verifyEd25519(const QByteArray &rawKey, QByteArrayView message, const QByteArray &signature)
{
    const KeyHandle key = publicKey(rawKey);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 signs the message itself, so there is no digest to name.
    const bool verified = key && context && signature.size() == kSignatureBytes
        && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1
        && EVP_DigestVerify(context.get(), bytesOf(signature), size_t(signature.size()), bytesOf(message),
                            size_t(message.size()))
            == 1;
    ERR_clear_error();
    return verified;
}

const char *checkRelease(QByteArrayView file, const ReleaseClaims &claims, const PublicKeySetting &key)
{
    if (key.state == PublicKeySetting::Malformed)
        return kUnreadableKey;
    // Hex is read in either case; any other difference, a short value included, is a mismatch.
    if (!claims.sha256.isEmpty() && claims.sha256.trimmed().toLower().toLatin1() != sha256Hex(file))
        return kChecksumMismatch;
    if (key.state == PublicKeySetting::None)
        return nullptr;
    if (claims.signature.trimmed().isEmpty())
        return kMissingSignature;
    if (!verifyEd25519(key.raw, file, decodeBase64(claims.signature)))
        return kBadSignature;
    return nullptr;
}
