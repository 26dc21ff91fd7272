// Fuzz target: arbitrary bytes as the update feed, through the appcast reader and the download's checks.
//
// Any bytes give an announcement or a clean refusal (not JSON), never a crash. What the announcement
// claims about the file ("sha256", "signature") then goes through the checks the downloader makes, against
// a fixed release file and its publisher's key: whatever a feed says, only the file's own checksum and the
// one signature the key made over it may pass, and nothing passes a malformed key.
#include <cstdint>

#include <QByteArray>
#include <QJsonDocument>
#include <QString>

#include "appcast.h"
#include "fuzzharness.h"
#include "releasecheck.h"

namespace {

// Made once with the commands the README gives a publisher; the private key was thrown away.
const QByteArray kRelease = "release file of the appcast fuzzer";
const QByteArray kReleaseSha256 = "c97584230dc25d2107ee6a54d58e2b40aea5fca49cf406115b6690c0473f2f9c";
const QString kPublicKey = QStringLiteral("Nnsl5gL2z31eEkWX4t2rqRFmpzg99DvtMRIBqBzERoA=");
const QByteArray kSignature
    = QByteArray::fromBase64("5zOCs7AsZGad2e64XlJh6jKgT4zR/3I68utWHP3Ivq3UrB444z2uqZ2O3Ih2"
                             "bAyE2YhGy16jw//O6riOoa5vCQ==");

PublicKeySetting releaseKey;
PublicKeySetting malformedKey;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    releaseKey = readPublicKey(kPublicKey);
    malformedKey = readPublicKey(QStringLiteral("not a key"));
    CHECK(releaseKey.state == PublicKeySetting::Valid);
    CHECK(malformedKey.state == PublicKeySetting::Malformed);
    CHECK(sha256Hex(kRelease) == kReleaseSha256);
    CHECK(verifyEd25519(releaseKey.raw, kRelease, kSignature));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray feed(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<Appcast> appcast = readAppcast(feed, QStringLiteral("linux"));
    CHECK(appcast.has_value() == !QJsonDocument::fromJson(feed).isNull());
    if (!appcast)
        return 0;

    const ReleaseClaims claims {appcast->sha256, appcast->signature};
    const bool checksumHolds
        = claims.sha256.isEmpty() || claims.sha256.trimmed().toLower().toLatin1() == kReleaseSha256;
    CHECK((checkRelease(kRelease, claims, PublicKeySetting()) == nullptr) == checksumHolds);
    if (checkRelease(kRelease, claims, releaseKey) == nullptr) {
        CHECK(checksumHolds);
        // OpenSSL admits one encoding of the one signature the key makes over these bytes.
        CHECK(QByteArray::fromBase64(claims.signature.trimmed().toLatin1()) == kSignature);
    }
    CHECK(checkRelease(kRelease + '!', {QString(), claims.signature}, releaseKey) != nullptr);
    CHECK(checkRelease(kRelease, claims, malformedKey) == kUnreadableKey);
    return 0;
}
