// A throw-away Ed25519 key pair made with the openssl command line, signing the way a publisher does.
#include "testsigningkey.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QUuid>

#include "testhttpsserver.h"

namespace {

// Creates an Ed25519 key pair and signs byte arrays by running openssl on files in one directory
// and reading back what it wrote. generate() has to succeed before sign() is called, because it
// stores the directory and the private key path that sign() hands to openssl. readFile() returns
// empty bytes when a file cannot be opened, so callers check the size or pass the emptiness on.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

bool TestSigningKey::generate(const QString &dir, const QString &name, QString *error)
{
    this->dir = dir;
    keyFile = QDir(dir).filePath(name + QStringLiteral(".pem"));
    const QString publicFile = QDir(dir).filePath(name + QStringLiteral(".pub.der"));
    if (!runOpenssl(dir,
                    {QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("ed25519"),
                     QStringLiteral("-out"), keyFile},
                    error)
        || !runOpenssl(dir,
                       {QStringLiteral("pkey"), QStringLiteral("-in"), keyFile, QStringLiteral("-pubout"),
                        QStringLiteral("-outform"), QStringLiteral("DER"), QStringLiteral("-out"),
                        publicFile},
                       error))
        return false;
    // The DER form ends with the 32 raw key bytes, which is what the setting holds.
    const QByteArray der = readFile(publicFile);
    // 12 bytes of DER header plus 32 key bytes make 44. A failed read gives 0 and stops here too.
    if (der.size() != 44) {
        *error = QStringLiteral("unexpected public key file of %1 bytes").arg(der.size());
        return false;
    }
    publicKeyBase64 = QString::fromLatin1(der.right(32).toBase64());
    return true;
}

QString TestSigningKey::sign(const QByteArray &bytes) const
{
    // A fresh UUID for each call keeps one signature's files from overwriting another's.
    const QString stem = QDir(dir).filePath(QUuid::createUuid().toString(QUuid::WithoutBraces));
    QFile input(stem + QStringLiteral(".bin"));
    if (!input.open(QIODevice::WriteOnly) || input.write(bytes) != bytes.size())
        return QString();
    // Closing flushes the buffered bytes to disk, so that the openssl process reads the whole
    // message.
    input.close();
    QString error;
    if (!runOpenssl(dir,
                    {QStringLiteral("pkeyutl"), QStringLiteral("-sign"), QStringLiteral("-rawin"),
                     QStringLiteral("-inkey"), keyFile, QStringLiteral("-in"), input.fileName(),
                     QStringLiteral("-out"), stem + QStringLiteral(".sig")},
                    &error))
        return QString();
    return QString::fromLatin1(readFile(stem + QStringLiteral(".sig")).toBase64());
}

QString sha256sum(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}
