#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace quorvane_desktop::platform {

// The async runtime: a fixed pool of workers for command tasks, and a separate pool that grows on demand (up to
// a cap) for jobs that wait on the disk, the network or the person, so that such waits never starve the tasks. Jobs
// that wait on a remote server for a page, which a page can start by the hundred and a server can hold for a long
// time, have a small pool of their own: beyond its cap they wait in order, holding no thread, and the blocking pool
// stays free for the person's own work.
class Runtime {
public:
    explicit Runtime(
        std::size_t workers = default_workers(), std::size_t blocking_cap = 64, std::size_t remote_cap = 6);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    void spawn(std::function<void()> task);
    void spawn_blocking(std::function<void()> job);
    void spawn_remote(std::function<void()> job);

    // Runs job on the blocking pool and hands back its result.
    template <class F> auto run_blocking(F job) -> std::future<decltype(job())>
    {
        using R = decltype(job());
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(job));
        auto future = task->get_future();
        spawn_blocking([task] { (*task)(); });
        return future;
    }

    static std::size_t default_workers();

    // The stopping state: once requested, every wait of a task or job that honours the thread's stop token (HTTP
    // transfers, credential-store calls, dialog waits) ends early, so that the join at destruction is quick.
    // Work still queued runs and sees the stop. Any thread; the destructor requests it too.
    void request_stop() { m_stop.request_stop(); }
    bool stopping() const { return m_stop.stop_requested(); }
    std::stop_token stop_token() const { return m_stop.get_token(); }

private:
    struct Pool {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> queue;
        std::vector<std::thread> threads;
        std::size_t idle = 0;
        std::size_t cap = 0;
        bool stopping = false;
    };
    void start_thread(Pool& pool);
    void run_thread(Pool& pool);
    void post(Pool& pool, std::function<void()> fn, bool grow);
    void stop(Pool& pool);

    std::stop_source m_stop;
    Pool m_workers;
    Pool m_blocking;
    Pool m_remote;
};

} // namespace quorvane_desktop::platform
