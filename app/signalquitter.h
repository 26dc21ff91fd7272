// Ends the event loop on SIGINT and SIGTERM, so a terminated service shuts down like one that was quit.
#pragma once

#include <QObject>

#include <csignal>

class QSocketNotifier;

// The signal handler only writes a byte into a socket pair; the event loop reads it and calls
// QCoreApplication::quit(), and the entry's ordered shutdown runs as after "退出". Only one instance may
// exist at a time; its destructor restores the previous handlers.
class SignalQuitter : public QObject
{
    Q_OBJECT

public:
    explicit SignalQuitter(QObject *parent = nullptr);
    ~SignalQuitter() override;

    // False when the socket pair or a handler could not be set up; the signals then keep their defaults.
    bool isActive() const { return notifier != nullptr; }

private:
    void onSignalByte();

    QSocketNotifier *notifier = nullptr;
    struct sigaction previousInt = {};
    struct sigaction previousTerm = {};
};
