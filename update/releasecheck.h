// Checks a downloaded release against what the feed announced: its SHA-256 and the publisher's signature.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// What the feed's platform object says about the file, as written there; empty when a key is absent.
struct ReleaseClaims {
    QString sha256; // lower-case hex of the file's SHA-256
    QString signature; // base64 of the Ed25519 signature over the file's bytes
};

// The publisher's public key as the build configured it.
struct PublicKeySetting {
    enum State { None, Valid, Malformed };
    State state = None;
    QByteArray raw; // the 32 bytes of an Ed25519 public key, when Valid
};

// An empty setting is None; base64 of 32 bytes that make an Ed25519 key is Valid; anything else Malformed.
PublicKeySetting readPublicKey(const QString &setting);

// Null when the file may be handed to the user; otherwise the reason, a fixed text for the log. The
// checksum is checked when the feed gave one; the signature must be present and verify whenever a key is
// configured, and nothing passes with a malformed key.
const char *checkRelease(QByteArrayView file, const ReleaseClaims &claims, const PublicKeySetting &key);

// Lower-case hex of the SHA-256 of bytes.
QByteArray sha256Hex(QByteArrayView bytes);

// True when signature (64 raw bytes) is rawKey's (32 raw bytes) Ed25519 signature over message.
bool verifyEd25519(const QByteArray &rawKey, QByteArrayView message, const QByteArray &signature);

// The reasons checkRelease gives; arrays, so that each has one address a caller can compare with.
inline constexpr char kUnreadableKey[] = "公钥无效";
inline constexpr char kChecksumMismatch[] = "SHA-256 不符";
inline constexpr char kMissingSignature[] = "缺少签名";
inline constexpr char kBadSignature[] = "签名无效";
