#include "time_source_seam.h"

#include <chrono>
#include <thread>

#include "boundary/time_source.h"

namespace orvanta::test_support {

using boundary::time_source_state;

bool wait_for_time_source() noexcept {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (boundary::reference_request_in_flight()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

namespace {

// Takes the claim that a request holds, so that the source's state is the
// seam's alone while it changes it.
void claim() {
    for (;;) {
        (void)wait_for_time_source();
        if (!time_source_state.in_flight.exchange(true, std::memory_order_acq_rel)) break;
    }
#if !defined(_WIN32)
    if (time_source_state.thread_to_join) {
        pthread_join(time_source_state.thread, nullptr);
        time_source_state.thread_to_join = false;
    }
#endif
}

void release_and_make_due() {
    time_source_state.in_flight.store(false, std::memory_order_release);
    time_source_state.next_due.store(0, std::memory_order_release);
}

}  // namespace

void use_time_servers(const char* servers) {
    claim();
    auto& state = time_source_state;
    state.servers = sntp::parse_server_list(servers);
    state.configured = true;
    state.not_before.fill(0);
    state.rate_backoff.fill(0);
    state.refused_for_good.fill(false);
    state.failure_backoff = boundary::first_failure_backoff_seconds;
    release_and_make_due();
}

void make_reference_due() {
    claim();
    release_and_make_due();
}

namespace {
// The test programs never ask a server they did not name: the source is off
// until a test says otherwise.
const bool off_from_the_start = [] {
    use_time_servers("off");
    return true;
}();
}  // namespace

}  // namespace orvanta::test_support
