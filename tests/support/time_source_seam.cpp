#include "time_source_seam.h"

#include <chrono>
#include <thread>

#include "time_source/time_source.h"

namespace orvanta::test_support {

bool wait_for_time_source() noexcept {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (time_source::reference_request_in_flight()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void use_time_servers(const char* servers) {
    (void)wait_for_time_source();
    time_source::use_time_servers(servers);
}

void make_reference_due() {
    (void)wait_for_time_source();
    time_source::make_reference_due();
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
