// Where the service's notices to the user go; the tray implements it, the update code only posts to it.
#pragma once

#include <QString>

inline constexpr int kShortNoticeMs = 3000;
inline constexpr int kLongNoticeMs = 5000;

class NoticeSink
{
public:
    virtual ~NoticeSink() = default;

    // Shows message to the user for about msecs milliseconds, under the service's title.
    virtual void postNotice(const QString &message, int msecs) = 0;
};
