// Reading of the update feed document: plain bytes in, the announcement for one platform out.
#pragma once

#include <optional>

#include <QByteArray>
#include <QString>

struct Appcast {
    QString openUrl;
    QString changelog;
    QString downloadUrl;
    QString latestVersion;
    // The download's SHA-256 (lower-case hex) and its Ed25519 signature (base64), when the feed gives them.
    QString sha256;
    QString signature;
    // Present only when the feed names "mandatory-update"; an absent key leaves the previous value alone.
    std::optional<bool> mandatoryUpdate;
};

// Returns nothing when body is not JSON at all; missing or mistyped parts read as empty.
std::optional<Appcast> readAppcast(const QByteArray &body, const QString &platformKey);
