// What a test does when a tool or service it needs is missing on the machine.
#pragma once

#include <QString>

// Skips the current test, or fails it when CI is set: CI installs everything the tests need, so there a
// missing piece is a fault. Use as `return skipOrFail(...)`.
void skipOrFail(const QString &missing);
