#include "time_source_seam.h"

#include <chrono>
#include <thread>

#include "boundary/time_source.h"

namespace orvanta::test_support {

namespace {

using boundary::time_source_state;

void join_finished_thread() {
#if !defined(_WIN32)
    if (time_source_state.thread_to_join) {
        pthread_join(time_source_state.thread, nullptr);
        time_source_state.thread_to_join = false;
    }
#endif
}

// The test programs never ask a server they did not name: the source is off
// until a test says otherwise.
const bool off_from_the_start = [] {
    use_time_servers("off");
    return true;
}();

}  // namespace

bool wait_for_time_source() noexcept {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (boundary::reference_request_in_flight()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void use_time_servers(const char* servers) {
    (void)wait_for_time_source();
    join_finished_thread();
    auto& state = time_source_state;
    state.servers = sntp::parse_server_list(servers);
    state.configured = true;
    state.not_before.fill(0);
    state.rate_backoff.fill(0);
    state.refused_for_good.fill(false);
    state.failure_backoff = boundary::first_failure_backoff_seconds;
    state.next_due.store(0, std::memory_order_release);
}

void make_reference_due() {
    (void)wait_for_time_source();
    join_finished_thread();
    time_source_state.next_due.store(0, std::memory_order_release);
}

}  // namespace orvanta::test_support
