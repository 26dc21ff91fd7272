// The worker thread with its large stack, and the queue of jobs it runs one at a time.
#include "analysisworker.h"

#include <future>

namespace {

// The diagram walks recurse as deep as the tree has events.
constexpr std::size_t kAnalysisStackBytes = std::size_t(1) << 30;

} // namespace

AnalysisWorker::~AnalysisWorker()
{
    // Without a started thread there is nothing to join, and `thread` was never set.
    if (!started)
        return;
    {
        std::lock_guard<std::mutex> guard(mutex);
        stopping = true;
    }
    wake.notify_all();
    // Returns only once the queue is empty, since serve() still runs the jobs posted before
    // `stopping` was set.
    pthread_join(thread, nullptr);
}

void AnalysisWorker::post(std::function<void()> job)
{
    std::unique_lock<std::mutex> guard(mutex);
    // The thread is created by the first post and tried only once; if that fails, every job runs
    // in its caller.
    if (!tried) {
        tried = true;
        started = start();
    }
    // A job posted from the worker runs at once: queued, a nested runAndWait() would wait for the
    // thread it blocks.
    if (!started || onWorker()) {
        guard.unlock();
        job();
        return;
    }
    jobs.push_back(std::move(job));
    guard.unlock();
    wake.notify_all();
}

void AnalysisWorker::runAndWait(const std::function<void()> &job)
{
    std::promise<void> finished;
    // Capturing by reference holds because this frame outlives the job, waiting below until the
    // promise is set.
    post([&] {
        job();
        finished.set_value();
    });
    finished.get_future().wait();
}

bool AnalysisWorker::start()
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    const bool made = pthread_attr_setstacksize(&attributes, kAnalysisStackBytes) == 0
        && pthread_create(
               &thread, &attributes,
               [](void *worker) -> void * {
                   static_cast<AnalysisWorker *>(worker)->serve();
                   return nullptr;
               },
               this)
            == 0;
    pthread_attr_destroy(&attributes);
    return made;
}

bool AnalysisWorker::onWorker() const
{
    return pthread_equal(pthread_self(), thread) != 0;
}

void AnalysisWorker::serve()
{
    // post() holds the mutex while creating the thread, so `thread` is set before any job runs.
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return stopping || !jobs.empty(); });
        if (jobs.empty())
            return;
        std::function<void()> job = std::move(jobs.front());
        jobs.pop_front();
        // Unlocked while the job runs, so others can post meanwhile.
        lock.unlock();
        job();
        lock.lock();
    }
}
