// Finding the service's icon: the embedded resource first, else the file beside the executable.
#include "serviceicon.h"

#include <QApplication>
#include <QImageReader>

namespace {

// QIcon(path) is not null even when nothing can be read from path (a missing resource, a missing file), so
// only an image the reader accepts counts as loaded.
QIcon readIcon(const QString &path)
{
    return QImageReader(path).canRead() ? QIcon(path) : QIcon();
}

} // namespace

QIcon loadServiceIcon(const QString &resourcePath, const QString &fallbackDir)
{
    QIcon icon = readIcon(resourcePath);
    if (icon.isNull())
        icon = readIcon(fallbackDir + QStringLiteral("/logo.ico"));
    return icon;
}

QIcon installServiceIcon()
{
    const QIcon icon = loadServiceIcon(QStringLiteral(":/logo.ico"), QCoreApplication::applicationDirPath());
    QApplication::setWindowIcon(icon);
    return icon;
}
