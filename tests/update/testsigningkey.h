// A throw-away Ed25519 key pair made with the openssl command line, signing the way a publisher does.
#pragma once

#include <QByteArray>
#include <QString>

class TestSigningKey
{
public:
    // Generates the key into dir; returns false with a reason in error when openssl is missing or fails.
    bool generate(const QString &dir, const QString &name, QString *error);

    // Base64 of the 32 raw public key bytes: the form of the updatePublicKey setting.
    QString publicKey() const { return publicKeyBase64; }

    // Base64 of the signature over bytes, as "openssl pkeyutl -sign -rawin" makes it; empty on failure.
    QString sign(const QByteArray &bytes) const;

private:
    QString dir;
    QString keyFile;
    QString publicKeyBase64;
};

// Lower-case hex of the SHA-256 of bytes, as sha256sum prints it (computed by Qt, not by the code under
// test).
QString sha256sum(const QByteArray &bytes);
