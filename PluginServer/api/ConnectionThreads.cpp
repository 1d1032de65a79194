#include "ConnectionThreads.h"

#include "ClientApiServer.h"
#include "HostLog.h"

#include <system_error>

namespace {

// A thread per connection, so that requests waiting for the plug-in never keep new ones from being
// read; twice the connection cap leaves threads for answering those beyond it.
constexpr size_t kMaxConnectionThreads = 2 * ClientApiServer::MaxConnectionsPerClient;

} // namespace

void ConnectionThreads::enqueue(std::function<void()> job)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_jobs.push_back(std::move(job));
    if (m_jobs.size() > m_idle && m_threads.size() < kMaxConnectionThreads) {
        try {
            m_threads.emplace_back([this] { work(); });
            return;
        } catch (const std::system_error& failure) {
            HOST_LOG(LogError, "%s, cannot start a thread for a connection: %s; it waits for a busy one",
                     "ClientApiServer::serve", failure.what());
        }
    }
    m_changed.notify_one();
}

void ConnectionThreads::shutdown()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_shutdown = true;
    }
    m_changed.notify_all();
    for (std::thread& thread : m_threads)
        thread.join();
}

void ConnectionThreads::work()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        ++m_idle;
        m_changed.wait(lock, [this] { return !m_jobs.empty() || m_shutdown; });
        --m_idle;
        if (m_jobs.empty())
            return;
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}
