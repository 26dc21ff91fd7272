// skipOrFail, which needs Qt Test's skip and fail macros.
#include "skiporfail.h"

#include <QTest>

void skipOrFail(const QString &missing)
{
    if (qEnvironmentVariableIsSet("CI"))
        QFAIL(qPrintable(missing));
    QSKIP(qPrintable(missing));
}
