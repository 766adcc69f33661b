#include "platform/threads/runtime.h"

#include "platform/threads/main_thread.h"
#include "platform/threads/stop.h"

#include <algorithm>
#include <system_error>

namespace quorvane_desktop::platform {

std::size_t Runtime::default_workers()
{
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8);
}

Runtime::Runtime(std::size_t workers, std::size_t blocking_cap, std::size_t remote_cap)
{
    m_workers.cap = workers;
    m_blocking.cap = blocking_cap;
    m_remote.cap = remote_cap;
    std::lock_guard lock(m_workers.mutex);
    for (std::size_t i = 0; i < workers; ++i)
        start_thread(m_workers);
}

Runtime::~Runtime()
{
    m_stop.request_stop();
    stop(m_workers);
    stop(m_blocking);
    stop(m_remote);
}

void Runtime::spawn(std::function<void()> task)
{
    post(m_workers, std::move(task), false);
}

void Runtime::spawn_blocking(std::function<void()> job)
{
    post(m_blocking, std::move(job), true);
}

void Runtime::spawn_remote(std::function<void()> job)
{
    post(m_remote, std::move(job), true);
}

void Runtime::post(Pool& pool, std::function<void()> fn, bool grow)
{
    std::unique_lock lock(pool.mutex);
    // A task that finishes while the runtime stops may still hand on work; it is dropped (outside the lock, since
    // dropping it may answer a page) and no thread is started that nobody would join.
    if (pool.stopping) {
        lock.unlock();
        fn = nullptr;
        return;
    }
    pool.queue.push_back(std::move(fn));
    if (grow && pool.idle < pool.queue.size() && pool.threads.size() < pool.cap)
        start_thread(pool);
    pool.wake.notify_one();
}

void Runtime::start_thread(Pool& pool)
{
    try {
        pool.threads.emplace_back([this, &pool] { run_thread(pool); });
    } catch (const std::system_error& error) {
        fatal(std::string("failed to spawn thread: ") + error.what());
    }
}

void Runtime::run_thread(Pool& pool)
{
    // Blocking and remote threads are started on demand and then stay for the life of the runtime (at most the cap).
    const ScopedStopToken stop(m_stop.get_token());
    std::unique_lock lock(pool.mutex);
    for (;;) {
        ++pool.idle;
        pool.wake.wait(lock, [&pool] { return !pool.queue.empty() || pool.stopping; });
        --pool.idle;
        if (pool.stopping)
            return;
        auto fn = std::move(pool.queue.front());
        pool.queue.pop_front();
        lock.unlock();
        fn();
        fn = nullptr;
        lock.lock();
    }
}

void Runtime::stop(Pool& pool)
{
    std::vector<std::thread> threads;
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(pool.mutex);
        pool.stopping = true;
        dropped.swap(pool.queue);
        threads.swap(pool.threads);
    }
    pool.wake.notify_all();
    dropped.clear();
    for (auto& thread : threads)
        thread.join();
}

} // namespace quorvane_desktop::platform
