#pragma once

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// httplib's own pool is a fixed handful of threads, which requests waiting for the plug-in fill.
// Threads are made as connections need them and then kept for later ones; beyond the cap a
// connection waits for a free thread.
class ConnectionThreads : public httplib::TaskQueue
{
public:
    void enqueue(std::function<void()> job) override;

    // Called by the accepting thread, the only one that enqueues, once it has stopped accepting.
    void shutdown() override;

private:
    void work();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_jobs;
    std::vector<std::thread> m_threads;
    size_t m_idle = 0;
    bool m_shutdown = false;
};
