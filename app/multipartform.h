// The parts of a multipart/form-data body, as a browser sends several files in one request.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

struct FormPart {
    // The form field's name and, for a file, the file's name as the sender gave it.
    QString name;
    QString fileName;
    QByteArray bytes;
};

struct FormData {
    bool ok = false;
    // When !ok: what is wrong with the body.
    QString error;
    QList<FormPart> parts;
};

// Whether the Content-Type value announces multipart/form-data.
bool isFormData(const QString &contentType);
// The parts of `body` under the boundary the Content-Type value gives; refuses a body without the closing
// delimiter, a part without its header block, and more than `maxParts` parts.
FormData readFormData(const QString &contentType, const QByteArray &body, int maxParts = 1000);
