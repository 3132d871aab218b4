#include "common/named_pool.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

namespace velmor {
namespace {

thread_local std::string tls_pool_name;

// Loop workers run short computations; a small stack keeps big pools cheap.
constexpr size_t kWorkerStack = size_t{1} << 20;
constexpr size_t kLinuxThreadNameMax = 15;

struct Job {
    Job(size_t count, const std::function<void(size_t)>* f) : n(count), fn(f) {}
    const size_t n;
    const std::function<void(size_t)>* fn;  // valid until `finished` is seen
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    std::exception_ptr error;

    bool exhausted() const { return next.load(std::memory_order_relaxed) >= n; }

    // Claims and runs iterations until none is left.
    void work() {
        for (;;) {
            size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= n) return;
            try {
                (*fn)(i);
            } catch (...) {
                std::lock_guard<std::mutex> lk(m);
                if (!error) error = std::current_exception();
            }
            if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == n) {
                std::lock_guard<std::mutex> lk(m);
                finished = true;
                cv.notify_all();
            }
        }
    }
};

}  // namespace

struct NamedPool::Impl {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::shared_ptr<Job>> jobs;
    bool stop = false;
    std::vector<pthread_t> threads;

    struct Start {
        Impl* impl;
        std::string name;
    };

    static void* trampoline(void* arg) {
        std::unique_ptr<Start> start(static_cast<Start*>(arg));
        tls_pool_name = start->name;
        pthread_setname_np(pthread_self(), start->name.substr(0, kLinuxThreadNameMax).c_str());
        start->impl->run_worker();
        return nullptr;
    }

    void run_worker() {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock<std::mutex> lk(m);
                cv.wait(lk, [&] { return stop || !jobs.empty(); });
                if (jobs.empty()) return;  // stop requested and nothing queued
                job = jobs.front();
                if (job->exhausted()) {
                    jobs.pop_front();
                    continue;
                }
            }
            job->work();
        }
    }

    void remove(const std::shared_ptr<Job>& job) {
        std::lock_guard<std::mutex> lk(m);
        for (auto it = jobs.begin(); it != jobs.end(); ++it)
            if (*it == job) {
                jobs.erase(it);
                return;
            }
    }

    void shutdown() {
        {
            std::lock_guard<std::mutex> lk(m);
            stop = true;
        }
        cv.notify_all();
        for (pthread_t t : threads) pthread_join(t, nullptr);
        threads.clear();
    }
};

std::shared_ptr<NamedPool> NamedPool::create(size_t threads, const std::string& name_prefix) {
    if (threads == 0) threads = 1;
    std::shared_ptr<NamedPool> pool(new NamedPool());
    pool->impl_ = std::make_unique<Impl>();
    Impl& impl = *pool->impl_;
    pool->names_.reserve(threads);
    impl.threads.reserve(threads);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return nullptr;
    pthread_attr_setstacksize(&attr, kWorkerStack);
    bool ok = true;
    for (size_t i = 0; i < threads && ok; ++i) {
        std::string name = name_prefix + std::to_string(i);
        auto start = std::make_unique<Impl::Start>(Impl::Start{&impl, name});
        pthread_t t;
        if (pthread_create(&t, &attr, &Impl::trampoline, start.get()) != 0) {
            ok = false;
            break;
        }
        start.release();  // owned by the worker now
        // Named here as well, so the name is visible once create() returns.
        pthread_setname_np(t, name.substr(0, kLinuxThreadNameMax).c_str());
        impl.threads.push_back(t);
        pool->names_.push_back(std::move(name));
    }
    pthread_attr_destroy(&attr);
    if (!ok) return nullptr;  // the destructor stops the workers started so far
    return pool;
}

NamedPool::~NamedPool() {
    if (impl_) impl_->shutdown();
}

void NamedPool::parallel_for(size_t n, const std::function<void(size_t)>& fn) {
    if (n == 0) return;
    auto job = std::make_shared<Job>(n, &fn);
    {
        std::lock_guard<std::mutex> lk(impl_->m);
        impl_->jobs.push_back(job);
    }
    // Wake no more workers than there are iterations to hand out.
    if (n - 1 >= size())
        impl_->cv.notify_all();
    else
        for (size_t i = 0; i + 1 < n; ++i) impl_->cv.notify_one();
    job->work();
    impl_->remove(job);
    {
        std::unique_lock<std::mutex> lk(job->m);
        job->cv.wait(lk, [&] { return job->finished; });
    }
    if (job->error) std::rethrow_exception(job->error);
}

const std::string& current_thread_pool_name() { return tls_pool_name; }

}  // namespace velmor
