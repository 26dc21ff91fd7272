// Reading of the update feed document: plain bytes in, the announcement for one platform out.
#include "appcast.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

std::optional<Appcast> readAppcast(const QByteArray &body, const QString &platformKey)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (document.isNull())
        return std::nullopt;

    // A missing key, or a value of another type, turns into an empty object at each step, and so
    // does a root that is an array. The text [] therefore yields an Appcast with empty strings,
    // not nullopt, and an unlisted platform gives the same.
    const QJsonObject platform
        = document.object().value(QLatin1String("updates")).toObject().value(platformKey).toObject();
    Appcast appcast;
    appcast.openUrl = platform.value(QLatin1String("open-url")).toString();
    appcast.changelog = platform.value(QLatin1String("changelog")).toString();
    appcast.downloadUrl = platform.value(QLatin1String("download-url")).toString();
    appcast.latestVersion = platform.value(QLatin1String("latest-version")).toString();
    appcast.sha256 = platform.value(QLatin1String("sha256")).toString();
    appcast.signature = platform.value(QLatin1String("signature")).toString();
    // toBool converts JSON booleans only: a "mandatory-update" of "yes" still sets the field, to
    // false, whereas without the key it stays unset.
    if (platform.contains(QLatin1String("mandatory-update")))
        appcast.mandatoryUpdate = platform.value(QLatin1String("mandatory-update")).toBool(false);
    return appcast;
}
