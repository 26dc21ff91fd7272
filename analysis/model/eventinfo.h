// What the answer tells of one event: its serial, description, kind and probability.
#pragma once

#include <QString>

struct EventInfo {
    QString eventSn;
    QString eventDescription;
    QString eventType;
    double probability = 0.0;
};
