// The product's names and fixed texts, shared by the tray and the update code without linking them.
#pragma once

#include <QStringView>

#include "buildconfig.h"

// What the process calls itself: read back by the update check's User-Agent and by every notice.
inline constexpr QStringView kApplicationName = u"MarnockDesktop";
inline constexpr QStringView kApplicationVersion = u"" MARNOCK_APP_VERSION;
inline constexpr QStringView kOrganizationName = u"Marnock";

// The name the user sees: tray tooltip, version item, the title of every notice, the update check's module.
inline constexpr QStringView kServiceTitle = u"Lirvane计算服务";

// The executable's name, which also names the single-instance lock file.
inline constexpr QStringView kExecutableName = u"MarnockApp";
