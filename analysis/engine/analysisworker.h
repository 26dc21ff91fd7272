// The engine's one worker thread: a large stack for the diagram walks, jobs run in the order they came.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include <pthread.h>

// One thread with a large stack, started with the first job, that runs jobs in the order they were posted.
// When no such thread can be made, jobs run on the thread that posts them.
class AnalysisWorker
{
public:
    AnalysisWorker() = default;
    // Runs what is still queued, then ends the thread.
    ~AnalysisWorker();
    AnalysisWorker(const AnalysisWorker &) = delete;
    AnalysisWorker &operator=(const AnalysisWorker &) = delete;

    void post(std::function<void()> job);
    // Runs `job` on the worker in its turn while the caller waits.
    void runAndWait(const std::function<void()> &job);

private:
    bool start();
    bool onWorker() const;
    void serve();

    pthread_t thread {};
    bool tried = false;
    bool started = false;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
};
