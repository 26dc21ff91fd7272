// The service executable run as a child for the benchmark, and plain HTTP exchanges with it.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>

class QTemporaryDir;
class ServiceRun;

struct HttpExchange {
    // Empty when a whole response arrived; else why not.
    QString failure;
    int status = 0;
    // From the connection being opened to the last byte read, the server having closed.
    double wallMs = 0;
    std::int64_t responseBytes = 0;
    // The response body, when asked to keep it.
    QByteArray body;
};

// Sends request over a fresh blocking TCP connection to 127.0.0.1:port and reads until the server closes.
HttpExchange httpExchange(quint16 port, const QByteArray &request, int timeoutMs, bool keepBody);

// The service for the whole benchmark: started once, and again after a tree that it did not survive.
class ServiceProcess
{
public:
    ServiceProcess();
    ~ServiceProcess();

    // Starts the program headless, with a temporary directory of its own (so its single-instance lock is
    // private), and waits for the port it logs. Returns an empty string on success, else the reason.
    QString start(const QByteArray &program, int timeoutMs);
    // Asks the service to quit (SIGTERM) and waits, killing it after timeoutMs. Returns how it ended.
    QString stop(int timeoutMs);
    bool isRunning();
    quint16 port() const { return listenPort; }

    // Sets the kernel's peak-resident mark back to the present size, so the next reading is per request.
    bool resetPeakMemory();
    std::int64_t peakMemoryBytes() const;

private:
    quint16 listenPort = 0;
    std::unique_ptr<QTemporaryDir> directory;
    std::unique_ptr<ServiceRun> run;
};
