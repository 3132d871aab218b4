#include "common/named_pool.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "common/forced_unwind.h"
#include "common/parallel.h"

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

    void complete(size_t k) {
        if (done.fetch_add(k, std::memory_order_acq_rel) + k == n) {
            std::lock_guard<std::mutex> lk(m);
            finished = true;
            cv.notify_all();
        }
    }

    // Claims and runs iterations until none is left.
    void work() {
        for (;;) {
            size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= n) return;
            try {
                (*fn)(i);
            } catch (...) {
                if (handling_forced_unwind()) {
                    complete(1);  // the thread ends, the loop still finishes
                    throw;
                }
                std::lock_guard<std::mutex> lk(m);
                if (!error) error = std::current_exception();
            }
            complete(1);
        }
    }

    // Withdraws the iterations nobody has claimed and waits for the claimed
    // ones: after this, no thread touches `fn` again.
    void settle() {
        size_t claimed = next.exchange(n, std::memory_order_relaxed);
        if (claimed < n) complete(n - claimed);
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return finished; });
    }
};

// The worker threads of one pool in one process.
struct Workers {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::shared_ptr<Job>> jobs;
    bool stop = false;
    std::vector<pthread_t> threads;

    struct Start {
        Workers* workers;
        std::string name;
    };

    static void* trampoline(void* arg) {
        // Nothing cancels a worker halfway through someone else's loop.
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        std::unique_ptr<Start> start(static_cast<Start*>(arg));
        tls_pool_name = start->name;
        pthread_setname_np(pthread_self(), start->name.substr(0, kLinuxThreadNameMax).c_str());
        start->workers->run();
        return nullptr;
    }

    // Starts one thread per name; nullptr when one cannot be started (the
    // ones already started are stopped).
    static std::unique_ptr<Workers> start(const std::vector<std::string>& names) {
        auto w = std::make_unique<Workers>();
        w->threads.reserve(names.size());
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0) return nullptr;
        pthread_attr_setstacksize(&attr, kWorkerStack);
        bool ok = true;
        for (const std::string& name : names) {
            auto s = std::make_unique<Start>(Start{w.get(), name});
            pthread_t t;
            if (pthread_create(&t, &attr, &trampoline, s.get()) != 0) {
                ok = false;
                break;
            }
            s.release();  // owned by the worker now
            // Named here as well, so the name is visible once start() returns.
            pthread_setname_np(t, name.substr(0, kLinuxThreadNameMax).c_str());
            w->threads.push_back(t);
        }
        pthread_attr_destroy(&attr);
        if (!ok) {
            w->shutdown();
            return nullptr;
        }
        return w;
    }

    void run() {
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

    void submit(const std::shared_ptr<Job>& job) {
        {
            std::lock_guard<std::mutex> lk(m);
            jobs.push_back(job);
        }
        // Wake no more workers than there are iterations to hand out.
        if (job->n - 1 >= threads.size())
            cv.notify_all();
        else
            for (size_t i = 0; i + 1 < job->n; ++i) cv.notify_one();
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

// Withdraws a submitted job and waits for its running iterations on scope
// exit, also when the submitter is being unwound.
class JobSettle {
public:
    JobSettle(Workers& w, std::shared_ptr<Job> job) : w_(w), job_(std::move(job)) {}
    ~JobSettle() {
        w_.remove(job_);
        job_->settle();
    }
    JobSettle(const JobSettle&) = delete;
    JobSettle& operator=(const JobSettle&) = delete;

private:
    Workers& w_;
    std::shared_ptr<Job> job_;
};

}  // namespace

// A pool's workers are threads of the process that started them: a forked
// child has the pool's memory but not its threads, and its mutexes may be
// held by threads that no longer exist.  So the child leaves those workers
// untouched (never joined, never freed) and starts its own on first use.
struct NamedPool::Impl {
    std::vector<std::string> names;
    std::mutex restart_m;                   // held across fork() by the forking thread only
    std::atomic<Workers*> workers{nullptr};  // null in a forked child until restarted

    Workers* restart();
    ~Impl();
};

namespace {

struct Registry {
    std::mutex m;
    std::vector<NamedPool::Impl*> pools;
    std::vector<Workers*> left_behind;  // a parent's workers, kept reachable and never touched
};

// Leaked on purpose: pools may outlive static destruction, and fork handlers
// run at any time.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// Before fork() no pool is mid-restart and the registry is not being changed,
// so the child starts with every one of these mutexes held by its own thread.
void before_fork() {
    Registry& r = registry();
    r.m.lock();
    for (NamedPool::Impl* p : r.pools) p->restart_m.lock();
}

void after_fork_in_parent() {
    Registry& r = registry();
    for (NamedPool::Impl* p : r.pools) p->restart_m.unlock();
    r.m.unlock();
}

void after_fork_in_child() {
    Registry& r = registry();
    for (NamedPool::Impl* p : r.pools) {
        if (Workers* w = p->workers.exchange(nullptr)) r.left_behind.push_back(w);
        p->restart_m.unlock();
    }
    r.m.unlock();
}

// Installed when the library is loaded, before any pool can exist.
[[maybe_unused]] const int fork_handlers = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);

void register_pool(NamedPool::Impl* p) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lk(r.m);
    r.pools.push_back(p);
}

void unregister_pool(NamedPool::Impl* p) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lk(r.m);
    for (auto it = r.pools.begin(); it != r.pools.end(); ++it)
        if (*it == p) {
            r.pools.erase(it);
            return;
        }
}

}  // namespace

Workers* NamedPool::Impl::restart() {
    std::lock_guard<std::mutex> lk(restart_m);
    Workers* w = workers.load(std::memory_order_acquire);
    if (w) return w;
    // Thread creation can fail here as anywhere; the loop then runs on the
    // calling thread alone, and the next loop tries again.
    w = Workers::start(names).release();
    workers.store(w, std::memory_order_release);
    return w;
}

NamedPool::Impl::~Impl() {
    unregister_pool(this);
    if (Workers* w = workers.load()) {
        w->shutdown();
        delete w;
    }
}

std::shared_ptr<NamedPool> NamedPool::create(size_t threads, const std::string& name_prefix) {
    if (threads == 0) threads = 1;
    std::shared_ptr<NamedPool> pool(new NamedPool());
    pool->names_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) pool->names_.push_back(name_prefix + std::to_string(i));
    auto impl = std::make_unique<Impl>();
    impl->names = pool->names_;
    std::unique_ptr<Workers> w = Workers::start(impl->names);
    if (!w) return nullptr;
    impl->workers.store(w.release());
    register_pool(impl.get());
    pool->impl_ = std::move(impl);
    return pool;
}

NamedPool::~NamedPool() = default;

void NamedPool::parallel_for(size_t n, const std::function<void(size_t)>& fn) {
    if (n == 0) return;
    CancelBlock no_cancel;
    auto job = std::make_shared<Job>(n, &fn);
    Workers* w = impl_->workers.load(std::memory_order_acquire);
    if (!w) w = impl_->restart();
    if (!w) {
        job->work();
    } else {
        w->submit(job);
        JobSettle settle(*w, job);
        job->work();
    }
    if (job->error) std::rethrow_exception(job->error);
}

const std::string& current_thread_pool_name() { return tls_pool_name; }

}  // namespace velmor
