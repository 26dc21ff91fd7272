// The head every fuzz target shares: a quiet application object, and CHECK for the invariants.
#pragma once

#include <cstdio>
#include <cstdlib>

#include <QCoreApplication>

// The application object the code under test expects, with the log silenced: mutated inputs make the code
// under test warn on nearly every run, and writing that out would slow the fuzzing to a crawl.
inline void startQuietApplication(int *argc, char ***argv)
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    new QCoreApplication(*argc, *argv);
}

[[noreturn]] inline void invariantBroken(const char *file, int line, const char *condition)
{
    std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, condition);
    std::abort();
}

// Checked in every build type, unlike assert(); the abort is what libFuzzer and the replay tests report.
#define CHECK(condition)                                                                                     \
    do {                                                                                                     \
        if (!(condition))                                                                                    \
            invariantBroken(__FILE__, __LINE__, #condition);                                                 \
    } while (false)
